// `ResolutionThreadCtx`: what a resolution thread hands to slot recycling and to the packet
// intake: its core number, thread index and timing slot, and the driver that resolves a batch
// of items (packets of Active slots, a replayed buffered list) on that thread. The resolution
// loop builds the driver over its resolution strategy and the graph's condition positions;
// tests build one that records the batches. Borrowed for one call; only the calling thread
// uses it.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/shared_data.hpp"
#include "support/fatal.hpp"

namespace korva::runtime {

// Resolves `batch` (items in arrival order) with `start_ns` as the batch's start time.
struct BatchDriver {
  void (*drive)(void* ctx, std::vector<BatchItem>& batch, std::uint64_t start_ns) = nullptr;
  void* ctx = nullptr;

  void operator()(std::vector<BatchItem>& batch, std::uint64_t start_ns) const {
    if (drive == nullptr) [[unlikely]]
      fatal("batch of {} items without a batch driver", batch.size());
    drive(ctx, batch, start_ns);
  }
};

struct ResolutionThreadCtx {
  std::uint64_t core_id = 0;
  std::uint64_t thread_index = 0;
  std::uint64_t timing_slot = 0;
  BatchDriver driver;
};

// Nanoseconds from the run's start instant to now; 0 when the clock reads earlier.
inline std::uint64_t nanos_from_start(const SharedData& d) noexcept {
  const clock::TimePoint now = clock::Monotonic::now();
  const clock::TimePoint start = *d.telemetry.start_time;
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
}

}  // namespace korva::runtime
