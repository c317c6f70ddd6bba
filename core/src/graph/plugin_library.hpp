// A plug-in library opened for the life of the process, and the node functions it exports.
//
// Start-up opens the `--dylib` library once, through the function registry (graph/func_reg),
// which enters the exports listed here under their names. The library is never closed: the
// registry hands out plain function pointers into it, and a compiled graph calls them until
// the process ends.
//
// The exports are read from the object the dynamic loader actually mapped (its dynamic
// section in memory, found through the link map), never from the path text: the loader may
// resolve a bare name through its search path, follow a symbolic link, or hand back an object
// that is already loaded, and a file found again by name may no longer be the one in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korva/plugin.h"

namespace korva::plugin_library {

// A library that cannot be opened or whose exports cannot be read. `text` is the loader's own
// message where it gave one (dlerror), e.g. "x.so: cannot open shared object file: No such
// file or directory".
struct LibraryError {
  std::string text;
};

// One exported node function: its symbol name and the address the loader binds it to.
struct Export {
  std::string name;
  KorvaNodeFn function;
};

// True for a symbol name that may be a node function: a plain C identifier that does not
// begin with "_" (mangled C++ names, _init, _fini, reserved names) or "PyInit_" (Python
// module entry points), and is not one of the bridge's interface words
// (korva_python_bridge_abi, korva_abi_version).
bool is_node_function_name(std::string_view name) noexcept;

class PluginLibrary {
 public:
  // The path as given to `open`.
  const std::string& requested_path() const noexcept { return requested_path_; }
  // The path of the object the loader mapped, from its link map.
  const std::string& loaded_path() const noexcept { return loaded_path_; }
  // The exported, defined functions whose names pass `is_node_function_name`, sorted by
  // name, each name once.
  std::span<const Export> node_functions() const noexcept { return node_functions_; }

 private:
  friend std::expected<PluginLibrary, LibraryError> open(std::string_view path);
  std::string requested_path_;
  std::string loaded_path_;
  std::vector<Export> node_functions_;
};

// Opens `path` with dlopen(RTLD_NOW | RTLD_LOCAL), so a library with an unresolved symbol is
// refused here instead of failing at its first call, and its symbols do not leak into the
// lookups of other libraries. The handle is deliberately never closed. An empty path (which
// the loader would take as the executable itself) and a path with a NUL byte (which it would
// silently cut) are refused.
std::expected<PluginLibrary, LibraryError> open(std::string_view path);

}  // namespace korva::plugin_library
