/*
 * Turns a set of worker ranges into numbered groups and tells which group a spec belongs to. Specs
 * are first reduced to their ranges; the ranges are then sorted, checked and numbered, and one
 * pass over them fills the tables so that they agree. Lookups read the range table alone and fall
 * back to 0.
 */
#include "scheduler/worker_affinity.hpp"

#include <algorithm>

#include "support/fatal.hpp"

namespace korva::scheduler {
namespace {

// `end` is exclusive, so with 8 workers {0, 8} passes and {0, 9} is fatal.
void check_fits(const worker_range::WorkerRange& range, std::uint64_t total_workers) {
  if (range.end > total_workers) {
    fatal("Worker range {} exceeds total workers {}", range.debug(), total_workers);
  }
}

}  // namespace

WorkerAffinityConfig WorkerAffinityConfig::from_worker_specs(
    const std::unordered_set<WorkerRangeSpec>& specs, std::uint64_t total_workers) {
  std::unordered_set<WorkerRange> ranges;
  for (const WorkerRangeSpec& spec : specs) {
    if (const WorkerRange* range = spec.range()) ranges.insert(*range);
  }
  return from_worker_ranges(ranges, total_workers);
}

WorkerAffinityConfig WorkerAffinityConfig::from_worker_ranges(
    const std::unordered_set<WorkerRange>& ranges, std::uint64_t total_workers) {
  std::vector<WorkerRange> sorted(ranges.begin(), ranges.end());
  // Sorted first: the range a failed check names does not depend on hash order. Checked
  // before anything is sized by `total_workers` or by a range.
  std::sort(sorted.begin(), sorted.end());
  for (const WorkerRange& range : sorted) check_fits(range, total_workers);

  WorkerAffinityConfig config;
  config.worker_to_groups.reserve(total_workers);
  for (std::uint64_t worker = 0; worker < total_workers; ++worker) {
    config.worker_to_groups.try_emplace(worker);
  }
  config.groups.reserve(sorted.size());
  config.range_to_group.reserve(sorted.size());
  std::uint64_t number = 0;
  for (const WorkerRange& range : sorted) {
    ++number;
    config.range_to_group.emplace(range, number);
    config.groups.emplace_back(number, range);
    for (std::uint64_t worker = range.start; worker < range.end; ++worker) {
      // Groups are visited in ascending number, so the list needs no sort: with {0, 4} and {2, 6},
      // worker 2 gets 1, then 2.
      config.worker_to_groups[worker].push_back(number);
    }
  }
  return config;
}

std::uint64_t WorkerAffinityConfig::get_group(const WorkerRangeSpec* spec) const noexcept {
  if (spec == nullptr) return 0;
  const WorkerRange* range = spec->range();
  if (range == nullptr) return 0;
  // Only an identical range matches: {2, 7} gives 0 when the known one is {2, 6}, although they
  // overlap.
  auto found = range_to_group.find(*range);
  return found == range_to_group.end() ? 0 : found->second;
}

std::uint64_t WorkerAffinityConfig::get_group(
    const std::optional<WorkerRangeSpec>& spec) const noexcept {
  return get_group(spec ? &*spec : nullptr);
}

}  // namespace korva::scheduler
