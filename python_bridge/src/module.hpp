// The library's identity as a Python extension module and as a plug-in: the module entry
// point `PyInit_korva_python_bridge`, the two interface words the executable reads before a
// run, and the once-only start-up that the first callable load of a process performs.
// The exports themselves are declared in exports.hpp.
#pragma once

#include <cstdint>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korva::python_bridge {

// Interface word: major version in bits 31-24, minor in 23-16, bit 15 set for a free-threaded
// interpreter build, fixed by the Python headers the library is compiled against.
inline constexpr std::uint32_t kAbiWord = (std::uint32_t{PY_MAJOR_VERSION} << 24) |
                                          (std::uint32_t{PY_MINOR_VERSION} << 16)
#ifdef Py_GIL_DISABLED
                                          | (std::uint32_t{1} << 15)
#endif
    ;

// Version of the bridge's own interface.
inline constexpr std::uint32_t kInterfaceVersion = 3;

// Writes the start-up lines to standard error the first time it runs in the process; every
// other caller waits until they are written.
void run_startup_once();

}  // namespace korva::python_bridge
