// Worker groups derived from the worker ranges that a graph's nodes name. Group 0 is the
// global group of tasks without a range; every distinct range gets a number from 1 upward,
// in ascending (start, end) order, so the numbering depends only on the set of ranges.
// The front end builds the value once, before the scheduler; the custom scheduler's builder
// assigns its workers from it, and graph compilation and dispatch ask `get_group`.
//
// Built on one thread and only read afterwards, from any thread: no lock is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/worker_range.hpp"

namespace korva::scheduler {

struct WorkerAffinityConfig {
  using WorkerRange = worker_range::WorkerRange;
  using WorkerRangeSpec = worker_range::WorkerRangeSpec;

  // (group number, range), ascending by group number; group k is the k-th range in
  // ascending (start, end) order.
  std::vector<std::pair<std::uint64_t, WorkerRange>> groups;
  // The group number of every range in `groups`.
  std::unordered_map<WorkerRange, std::uint64_t> range_to_group;
  // For every worker index 0 .. total_workers - 1 (each has an entry, possibly empty): the
  // numbers of the groups whose range contains it, ascending.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> worker_to_groups;

  // Groups of the `Range` specs (counts are ignored). A range reaching beyond
  // `total_workers` is the fatal error "Worker range {} exceeds total workers {}".
  static WorkerAffinityConfig from_worker_specs(const std::unordered_set<WorkerRangeSpec>& specs,
                                                std::uint64_t total_workers);
  // Groups of the given ranges, with the same check.
  static WorkerAffinityConfig from_worker_ranges(const std::unordered_set<WorkerRange>& ranges,
                                                 std::uint64_t total_workers);

  // Group of a node's worker set: 0 for no spec, a count, or a range not known here.
  std::uint64_t get_group(const std::optional<WorkerRangeSpec>& spec) const noexcept;
  std::uint64_t get_group(const WorkerRangeSpec* spec) const noexcept;
};

}  // namespace korva::scheduler
