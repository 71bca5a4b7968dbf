"""A short tour of _cpp_cuda, used the way an interior-point solver uses it."""

import numpy as np

import _cpp_cuda as cones


def show(label, value):
    print(f"  {label:<34} {value}")


def main():
    np.set_printoptions(precision=6, suppress=True)
    print(cones.__doc__)
    show("CUDA device usable:", cones.has_cuda())
    show("CUDA runtime:", cones.cuda_runtime_version())
    print()

    print("Zero cone {0} of dimension 3")
    zero = cones.ZeroConeCpp(3)
    x = np.array([0.5, -1.0, 2.0])
    out = np.empty(3)
    zero.project_into(x, out)
    show("projection of x:", out)
    show("violation of x (its norm):", zero.violation(x))
    show("x inside within 1e-8:", zero.contains(x))
    show("scaling matrix at s = z = 0:", "")
    print(zero.nt_scaling_matrix_array(np.zeros(3), np.zeros(3)))


if __name__ == "__main__":
    main()
