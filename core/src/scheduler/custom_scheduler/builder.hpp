// Builds the custom scheduler: turns its worker-group configuration into groups, divides the
// cores, creates the shared state and one channel set per group, and starts one pinned
// "worker-{}" thread per worker core. The scheduler facade fills the builder in
// `create_scheduler`, calls `with_affinity_groups` when the graph names worker ranges, then
// `build`; nothing else uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "scheduler/async_recorder.hpp"
#include "scheduler/worker_affinity.hpp"
#include "support/clock.hpp"
#include "support/thread.hpp"

namespace korva::custom_scheduler {

inline constexpr std::string_view kBuilderTarget = "korva_core::custom_scheduler::builder";

// Passes of a worker's spin phase in every configuration the system makes.
inline constexpr std::uint64_t kDefaultSpinCount = 64;

// One worker group's settings; its position in the builder's list is its group number.
struct WorkerGroupConfig {
  std::uint64_t workers = 0;  // workers the group is meant to get
  std::uint64_t spin_count = kDefaultSpinCount;

  friend bool operator==(const WorkerGroupConfig&, const WorkerGroupConfig&) = default;
};

// One group of the built scheduler: its worker threads in start order, and its settings.
struct WorkerGroup {
  std::vector<thread::Thread> handles;
  WorkerGroupConfig config;
};

class CustomScheduler;

// A plain value that `build` consumes; the facade sets the fields directly.
struct CustomSchedulerBuilder {
  // Position 0 is the global group. Without worker ranges the facade appends one entry
  // itself; with ranges `with_affinity_groups` appends them all.
  std::vector<WorkerGroupConfig> group_configs;
  std::shared_ptr<async_recorder::AsyncRecorder> recorder;  // handed in by the front end
  std::optional<scheduler::WorkerAffinityConfig> affinity;  // moved into the scheduler
  clock::TimePoint start_time{};
  std::uint64_t core_offset = 0;
  std::uint64_t system_threads = 0;
  std::uint64_t receiver_threads = 0;
  bool record = false;

  // Appends the global group (the workers outside every range, or none, with a WARN) and one
  // group per range of `config`, in group order, and keeps `config`. Logs its events.
  CustomSchedulerBuilder with_affinity_groups(scheduler::WorkerAffinityConfig config,
                                              std::uint64_t workers) &&;

  // Starts the workers and returns the running scheduler. Fatal errors: a worker thread that
  // cannot be started, a range group with configured workers that ends with no worker thread
  // (its jobs would never run), and inconsistent tables.
  CustomScheduler build() &&;
};

}  // namespace korva::custom_scheduler
