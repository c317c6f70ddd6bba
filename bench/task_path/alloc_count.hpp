// Counts every heap allocation of the process over a scope, through the shared counting
// allocator (support/test_support.hpp): `malloc`, `calloc`, `realloc`, `aligned_alloc`,
// `posix_memalign`, `memalign`, `valloc`, `pvalloc` and `operator new` are all seen, so value
// blocks (plain `malloc` from plug-in helpers), recycled task storage (aligned `operator new`)
// and containers show. Counting `operator new` alone would miss the value blocks. The
// replacements are defined once for this executable, in alloc_count.cpp; under the sanitizers
// they are not compiled and every count is 0.
#pragma once

#include <cstdint>

#include "support/test_support.hpp"

namespace korva::bench::alloc_count {

// Allocations made while the scope was alive, by any thread.
class Scope {
 public:
  Scope() noexcept : start_(test_support::allocation_counts().allocations) {}
  std::uint64_t count() const noexcept {
    return test_support::allocation_counts().allocations - start_;
  }

 private:
  std::uint64_t start_;
};

}  // namespace korva::bench::alloc_count
