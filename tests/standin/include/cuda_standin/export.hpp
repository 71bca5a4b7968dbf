// Symbols of the stand-in library are shared by the test module, the hook
// extension and the C++ tests, whatever visibility the including target uses.
#pragma once

#define CUDA_STANDIN_API __attribute__((visibility("default")))
