// The function registry: binds the node-function names of a graph file (node and post-node
// functions, node conditions, initialisation objects, the network configuration's packet,
// ID and index functions) to functions of the node-function calling form.
//
// Calling form (`NodeFn`, the C type `KorvaNodeFn` of korva/plugin.h): a pointer to the first
// of `count` argument values lying one after another, and the count (may be 0); one value is
// returned by value. The arguments stay the caller's: the function reads them during the
// call, keeps no pointer into them and releases none, but may keep copies. The result becomes
// the caller's. Functions run on worker threads, several at once, so every registered
// function must allow concurrent calls. The optional bulk form (`BulkFn`) runs the instances
// [first, end) of one node in one call; its result is released unread.
//
// Filling: the registry always holds the built-in "noop". Start-up adds the node functions
// that the `--dylib` library exports (see graph/plugin_library for which symbols count),
// under their symbol names, and installs the result process-wide before the graph is
// loaded. An exported "noop" never replaces the built-in one. After installation the
// registry never changes, so graph loading, compilation and the runtime engine look names
// up from any thread without a lock; entries stay valid for the life of the process.
// Publication: `install` (main thread, once) stores the one atomic pointer to the installed
// table with release ordering; `installed` loads it with acquire, so a thread that sees the
// pointer also sees the complete table. Nothing else is ever written.
//
// Lookup is an exact, byte-for-byte match of the whole name: "Noop" and " noop" are not
// "noop". There is no default entry and no search of libraries on a miss; what a miss means
// is decided by each lookup site.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/plugin_library.hpp"
#include "korva/plugin.h"
#include "korva/types/cm_types.hpp"

namespace korva::func_reg {

using NodeFn = KorvaNodeFn;
using BulkFn = KorvaBulkFn;

inline constexpr std::string_view kNoopName = "noop";

// The built-in node function: ignores its arguments, any number of any kinds, and returns
// None.
KorvaValue noop(const KorvaValue* args, std::uint64_t count) noexcept;

struct Entry {
  std::string name;
  NodeFn function = nullptr;
  BulkFn bulk = nullptr;  // nullptr: no bulk form
};

class FuncRegistry {
 public:
  // Only the built-in "noop".
  FuncRegistry();

  // The built-in "noop" and every node function the library at `path` exports. The library
  // stays loaded for the life of the process. A library that cannot be opened or read gives
  // the loader's text.
  static std::expected<FuncRegistry, plugin_library::LibraryError> with_library(
      std::string_view path);

  // The entry registered under exactly `name`, or nullptr.
  const Entry* lookup(std::string_view name) const noexcept;

  // Every entry, sorted by name.
  std::span<const Entry> entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;  // sorted by name, each name once
};

// Makes `registry` the process-wide registry. Called once, at start-up, before the graph is
// loaded and before any thread that looks names up is started; a second call is a fatal
// error. The installed registry is never destroyed.
void install(FuncRegistry registry);

// The installed registry; before `install`, a registry holding only "noop".
const FuncRegistry& installed() noexcept;

// `installed().lookup(name)`.
const Entry* lookup(std::string_view name) noexcept;

// Calls `function` on `args` and takes over the result, as the calling form hands it over.
inline CmTypes call(NodeFn function, std::span<const CmTypes> args) {
  return CmTypes::adopt(function(CmTypes::as_raw(args.data()), args.size()));
}

}  // namespace korva::func_reg
