// The plug-in library of the end-to-end runs with Python nodes. The executable binds node
// functions from the one --dylib library, and a network graph needs dravlib's packet functions
// (compiled into this library from examples/dravlib) beside the bridge's node functions. The
// four bridge functions here forward, under the bridge's own names, to the bridge library
// itself (opened on first use from the path the build gives), so the Python work is the
// bridge's and nothing of it is copied.
//
// The executable opens this library with RTLD_LOCAL and the bridge is opened the same way, so
// the bridge's own symbol lookups never reach these forwarders.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "korva/plugin.h"
#include "korva/types/error.hpp"

#define FORWARD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

KorvaNodeFn bridge_function(const char* name) {
  // Opened once, never closed: node functions of the bridge may run until the process ends.
  static void* const handle = ::dlopen(KORVA_E2E_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    throw korva::NodeError(std::string("cannot open the Python bridge: ") +
                           (error != nullptr ? error : "unknown error"));
  }
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    throw korva::NodeError(std::string("the Python bridge has no ") + name);
  }
  return reinterpret_cast<KorvaNodeFn>(symbol);
}

}  // namespace

FORWARD_EXPORT KorvaValue py_load_callable_cm(const KorvaValue* args, std::uint64_t count) {
  static const KorvaNodeFn fn = bridge_function("py_load_callable_cm");
  return fn(args, count);
}

FORWARD_EXPORT KorvaValue py_call_any_cm(const KorvaValue* args, std::uint64_t count) {
  static const KorvaNodeFn fn = bridge_function("py_call_any_cm");
  return fn(args, count);
}

FORWARD_EXPORT KorvaValue py_call_void_cm(const KorvaValue* args, std::uint64_t count) {
  static const KorvaNodeFn fn = bridge_function("py_call_void_cm");
  return fn(args, count);
}

FORWARD_EXPORT KorvaValue py_call_bytes_cm(const KorvaValue* args, std::uint64_t count) {
  static const KorvaNodeFn fn = bridge_function("py_call_bytes_cm");
  return fn(args, count);
}
