#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter, or explains what is missing.
# Order: $PYTHON, a working python3.12 on PATH, pyenv's installed 3.12 versions.
set -euo pipefail

is_312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }

if [[ -n "${PYTHON:-}" ]]; then
  if is_312 "$PYTHON"; then echo "$PYTHON"; exit 0; fi
  echo "PYTHON=$PYTHON is not a CPython 3.12 interpreter" >&2; exit 1
fi
if command -v python3.12 >/dev/null 2>&1 && is_312 python3.12; then
  command -v python3.12; exit 0
fi
roots=()
command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root)")
roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
for root in "${roots[@]}"; do
  for candidate in $(ls -d "$root"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r); do
    if is_312 "$candidate"; then echo "$candidate"; exit 0; fi
  done
done
for candidate in /usr/bin/python3.12 /usr/local/bin/python3.12; do
  if [[ -x "$candidate" ]] && is_312 "$candidate"; then echo "$candidate"; exit 0; fi
done
echo "CPython 3.12 not found: install it (for example 'pyenv install 3.12') or pass PYTHON=/path/to/python3.12" >&2
exit 1
