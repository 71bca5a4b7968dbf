// _cuda_standin: the stand-in's test hooks for the GPU tests in Python. It
// links the same shared stand-in library as the _cpp_cuda test build, so both
// see one runtime state. Streams are plain integers, as the cone members take.
#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cuda_runtime.h>
#include <cuda_standin/hooks.hpp>

namespace nb = nanobind;
namespace cs = cuda_standin;

namespace {

// Gives Python the handle's address as an integer, so the streams in the records can be compared
// with the integers a test passed in. The null stream becomes 0.
std::uintptr_t stream_value(cudaStream_t stream) { return reinterpret_cast<std::uintptr_t>(stream); }

nb::tuple dims(dim3 d) { return nb::make_tuple(d.x, d.y, d.z); }

// The pointer borrows from the optional and is valid only while that object lives unchanged. The
// lambdas below hold their argument by value until the hook returns.
const char* c_str_or_null(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

// Enums have no Python type in this module, so error and status codes cross as plain ints in both
// directions and are cast back where a hook wants cudaError_t. Records are copied into new lists
// of dicts, so a result keeps its contents when later calls add to the log.
NB_MODULE(_cuda_standin, m) {
  m.doc() = "Test hooks of the CPU stand-in for the CUDA runtime, cuBLAS and cuSOLVER";

  m.def("reset", &cs::reset);
  m.def("set_device_count", &cs::set_device_count, nb::arg("count"));
  m.def("device_count", &cs::device_count);
  m.def(
      "set_driver_error", [](int error) { cs::set_driver_error(static_cast<cudaError_t>(error)); },
      nb::arg("error"));

  // One dict per record, in the order the hook yields them. Tests look fields up by these key
  // strings, so renaming one breaks them.
  m.def("launches", [] {
    nb::list out;
    for (const cs::LaunchRecord& r : cs::launches()) {
      nb::dict d;
      d["kernel"] = r.kernel;
      d["grid"] = dims(r.grid);
      d["block"] = dims(r.block);
      d["shared_bytes"] = r.shared_bytes;
      d["stream"] = stream_value(r.stream);
      d["device"] = r.device;
      d["status"] = static_cast<int>(r.status);
      out.append(d);
    }
    return out;
  });
  // Failed attempts are listed too, with their status, because the runtime records an allocation
  // whether or not it succeeded.
  m.def("allocations", [] {
    nb::list out;
    for (const cs::AllocationRecord& r : cs::allocations()) {
      nb::dict d;
      d["kind"] = r.kind;
      d["bytes"] = r.bytes;
      d["stream"] = stream_value(r.stream);
      d["device"] = r.device;
      d["status"] = static_cast<int>(r.status);
      out.append(d);
    }
    return out;
  });
  m.def("calls", [] {
    nb::list out;
    for (const cs::CallRecord& r : cs::calls()) {
      nb::dict d;
      d["name"] = r.name;
      d["kind"] = r.kind;
      d["device"] = r.device;
      d["stream"] = stream_value(r.stream);
      // The meaning of this number depends on kind: a cudaError_t for "runtime", otherwise a
      // status of the library named there.
      d["status"] = r.status;
      // This is -1 for runtime calls and for library calls that reached no live handle. Comparing
      // it with device shows whether a handle was used on a device other than its own.
      d["handle_device"] = r.handle_device;
      out.append(d);
    }
    return out;
  });
  // None, the default, reaches the hook as a null pointer.
  m.def(
      "live_allocations",
      [](std::optional<std::string> kind) { return cs::live_allocations(c_str_or_null(kind)); },
      nb::arg("kind") = nb::none());
  m.def("kernel_faults", &cs::kernel_faults);

  // The default is written as int(...) because nanobind converts defaults to Python objects while
  // the module loads, and the enum has no registered conversion.
  m.def(
      "fail_allocation",
      [](const std::string& kind, int k, int error) {
        cs::fail_allocation(kind.c_str(), k, static_cast<cudaError_t>(error));
      },
      nb::arg("kind"), nb::arg("k") = 1, nb::arg("error") = int(cudaErrorMemoryAllocation));
  m.def(
      "fail_call",
      [](const std::string& name, int k, int error) {
        cs::fail_call(name.c_str(), k, static_cast<cudaError_t>(error));
      },
      nb::arg("name"), nb::arg("k"), nb::arg("error"));
  // The error comes first and both arguments have defaults, so a test can call it bare, or name
  // just the kernel by keyword.
  m.def(
      "fail_next_launch",
      [](int error, std::optional<std::string> kernel) {
        cs::fail_next_launch(static_cast<cudaError_t>(error), c_str_or_null(kernel));
      },
      nb::arg("error") = int(cudaErrorLaunchOutOfResources), nb::arg("kernel") = nb::none());
  // The status is passed on as a bare int, since it is a cuBLAS code and not a cudaError_t. The
  // cuSOLVER hook below does likewise.
  m.def(
      "fail_cublas",
      [](const std::string& name, int k, int status) { cs::fail_cublas(name.c_str(), k, status); },
      nb::arg("name"), nb::arg("k"), nb::arg("status"));
  m.def(
      "fail_cusolver",
      [](const std::string& name, int k, int status) {
        cs::fail_cusolver(name.c_str(), k, status);
      },
      nb::arg("name"), nb::arg("k"), nb::arg("status"));
  m.def("fail_syevd_info", &cs::fail_syevd_info, nb::arg("k"), nb::arg("info"));
  m.def("cublas_handles_created", &cs::cublas_handles_created);
  m.def("cusolver_handles_created", &cs::cusolver_handles_created);

  // The calling thread's runtime state, as the back end sees it.
  m.def("current_device", [] {
    // The query is an ordinary runtime call: it is logged and can use up a planned fault. If it
    // fails, the variable is not written and -1 is returned.
    int device = -1;
    cudaGetDevice(&device);
    return device;
  });
  // Returns the error code instead of raising, and changes the device of the calling thread only.
  m.def(
      "set_current_device", [](int device) { return static_cast<int>(cudaSetDevice(device)); },
      nb::arg("device"));
  // Leaves the stored error in place and adds no log entry, so it can be checked repeatedly.
  m.def("peek_at_last_error", [] { return static_cast<int>(cudaPeekAtLastError()); });
  m.def(
      "error_string",
      [](int error) { return std::string(cudaGetErrorString(static_cast<cudaError_t>(error))); },
      nb::arg("error"));

// #code turns the enumerator's own name into the attribute name, so the two cannot drift apart.
// The macro brings its semicolon, which is why the uses have none.
#define CUDA_STANDIN_CODE(code) m.attr(#code) = int(code);
  CUDA_STANDIN_CODE(cudaSuccess)
  CUDA_STANDIN_CODE(cudaErrorInvalidValue)
  CUDA_STANDIN_CODE(cudaErrorMemoryAllocation)
  CUDA_STANDIN_CODE(cudaErrorInvalidConfiguration)
  CUDA_STANDIN_CODE(cudaErrorInsufficientDriver)
  CUDA_STANDIN_CODE(cudaErrorNoDevice)
  CUDA_STANDIN_CODE(cudaErrorInvalidDevice)
  CUDA_STANDIN_CODE(cudaErrorIllegalAddress)
  CUDA_STANDIN_CODE(cudaErrorLaunchOutOfResources)
  CUDA_STANDIN_CODE(cudaErrorLaunchFailure)
  CUDA_STANDIN_CODE(cudaErrorUnknown)
#undef CUDA_STANDIN_CODE
}
