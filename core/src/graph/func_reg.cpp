/*
 * Builds sorted tables of node functions and publishes one of them for the whole process. A table
 * starts with the built-in entry; `with_library` appends the exports and sorts, so that `lookup`
 * can search by halving. `install` moves a finished table to the heap and stores its address in
 * `g_installed`, which `installed` reads, falling back to a "noop"-only table while it is null.
 */
#include "graph/func_reg.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "support/fatal.hpp"

namespace korva::func_reg {
namespace {

bool name_less(const Entry& entry, std::string_view name) noexcept { return entry.name < name; }

std::atomic<const FuncRegistry*> g_installed{nullptr};

const FuncRegistry& builtin() noexcept {
  static const FuncRegistry registry;
  return registry;
}

}  // namespace

KorvaValue noop(const KorvaValue*, std::uint64_t) noexcept { return korva_value_none(); }

FuncRegistry::FuncRegistry() { entries_.push_back(Entry{std::string(kNoopName), &noop, nullptr}); }

std::expected<FuncRegistry, plugin_library::LibraryError> FuncRegistry::with_library(
    std::string_view path) {
  auto library = plugin_library::open(path);
  if (!library) return std::unexpected(std::move(library.error()));
  FuncRegistry registry;
  for (const plugin_library::Export& fn : library->node_functions()) {
    if (fn.name == kNoopName) continue;  // the built-in wins
    registry.entries_.push_back(Entry{fn.name, fn.function, nullptr});
  }
  // "noop" was put in first, so without this sort `lower_bound` in `lookup` could miss names that
  // are present.
  std::sort(registry.entries_.begin(), registry.entries_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return registry;
}

const Entry* FuncRegistry::lookup(std::string_view name) const noexcept {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), name, name_less);
  // On a miss `lower_bound` stops at the next greater name, as "noo" does at "noop", so equality
  // must be tested too.
  if (it == entries_.end() || it->name != name) return nullptr;
  return &*it;
}

void install(FuncRegistry registry) {
  // Never freed: compiled graphs hold pointers into it until the process ends.
  auto* table = new FuncRegistry(std::move(registry));
  const FuncRegistry* expected = nullptr;
  // Succeeds only from null. On failure no other thread has seen `table`, so it can be deleted.
  if (!g_installed.compare_exchange_strong(expected, table, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    delete table;
    fatal("The function registry is already installed");
  }
}

const FuncRegistry& installed() noexcept {
  const FuncRegistry* table = g_installed.load(std::memory_order_acquire);
  return table != nullptr ? *table : builtin();
}

const Entry* lookup(std::string_view name) noexcept { return installed().lookup(name); }

}  // namespace korva::func_reg
