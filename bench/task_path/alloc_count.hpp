// Counts every heap allocation of the process while counting is on: `malloc`, `calloc`,
// `realloc`, `aligned_alloc`, `posix_memalign`, `memalign`, `valloc` and `pvalloc` are
// interposed in this executable and forwarded to glibc's own entry points, so value blocks
// (plain `malloc` from plug-in helpers), recycled task storage (aligned `operator new`, which
// libstdc++ routes to `aligned_alloc`) and containers are all seen. Counting `operator new`
// alone would miss the value blocks. Defined once, in alloc_count.cpp.
#pragma once

#include <atomic>
#include <cstdint>

namespace korva::bench::alloc_count {

extern std::atomic<bool> g_on;
extern std::atomic<std::uint64_t> g_count;

// Allocations made while the scope was alive, by any thread.
class Scope {
 public:
  Scope() noexcept : start_(g_count.load()) { g_on.store(true); }
  ~Scope() { g_on.store(false); }
  std::uint64_t count() const noexcept { return g_count.load() - start_; }

 private:
  std::uint64_t start_;
};

}  // namespace korva::bench::alloc_count
