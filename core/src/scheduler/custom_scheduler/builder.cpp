#include "scheduler/custom_scheduler/builder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "scheduler/core_alloc.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::custom_scheduler {
namespace {

using worker_range::WorkerRange;

// Number of distinct worker indexes the ranges cover, from their merged union: ranges may be
// as wide as the worker count, so the indexes are never enumerated.
std::uint64_t covered_workers(const scheduler::WorkerAffinityConfig& config) {
  std::vector<WorkerRange> ranges;
  ranges.reserve(config.groups.size());
  for (const auto& [group, range] : config.groups) {
    if (!range.empty()) ranges.push_back(range);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t covered = 0;
  std::uint64_t reach = 0;  // end of the union so far
  for (const WorkerRange& r : ranges) {
    const std::uint64_t from = std::max(r.start, reach);
    if (r.end > from) {
      covered += r.end - from;
      reach = r.end;
    }
  }
  return covered;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The range of group `group` in `config`, if it names one.
const WorkerRange* range_of(const std::optional<scheduler::WorkerAffinityConfig>& config,
                            std::uint64_t group) {
  if (!config.has_value()) return nullptr;
  for (const auto& [number, range] : config->groups) {
    if (number == group) return &range;
  }
  return nullptr;
}

// Stops and joins the workers started so far; used before a fatal error of `build`.
void stop_started(SharedWorkerState& shared, std::vector<WorkerGroup>& groups) {
  shared.request_shutdown();
  shared.wake_all();
  for (WorkerGroup& group : groups) {
    for (thread::Thread& handle : group.handles) handle.join();
    group.handles.clear();
  }
}

// Divides the cores for the workers every group asks for, and logs the division.
core_alloc::CoreAllocation divide_cores(const std::vector<WorkerGroupConfig>& group_configs,
                                        std::uint64_t core_offset, std::uint64_t system_threads,
                                        std::uint64_t receiver_threads) {
  std::uint64_t total = 0;
  for (const WorkerGroupConfig& config : group_configs)
    total = saturating_add(total, config.workers);
  const core_alloc::CoreAllocation alloc =
      core_alloc::allocate_cores(core_offset, system_threads, receiver_threads, total);
  core_alloc::log_allocation(kBuilderTarget, "custom scheduler core allocation", alloc);
  return alloc;
}

// The recorder the workers send to: the one handed in, or a new one with a channel per
// thread of the division; none without recording.
std::shared_ptr<async_recorder::AsyncRecorder> recorder_for(
    bool record, std::shared_ptr<async_recorder::AsyncRecorder> recorder,
    const core_alloc::CoreAllocation& alloc) {
  if (!record) return nullptr;
  if (recorder != nullptr) return recorder;
  return async_recorder::AsyncRecorder::create(
      alloc.worker_threads + alloc.receiver_threads + alloc.system_threads, 100);
}

// The state the workers share, and one channel set per group over one sleeper table.
struct SharedParts {
  std::shared_ptr<SharedWorkerState> shared;
  std::vector<std::shared_ptr<ChannelSet>> group_sets;
};

SharedParts make_shared_parts(std::size_t groups, std::size_t workers,
                              std::shared_ptr<async_recorder::AsyncRecorder> recorder,
                              clock::TimePoint start_time,
                              const core_alloc::CoreAllocation& alloc) {
  auto sleepers = std::make_shared<SleeperTable>(workers);
  SharedParts parts;
  parts.group_sets.reserve(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    parts.group_sets.push_back(std::make_shared<ChannelSet>(sleepers));
  }
  parts.shared =
      std::make_shared<SharedWorkerState>(sleepers, parts.group_sets, std::move(recorder),
                                          start_time, alloc.system_core_start, workers);
  return parts;
}

// Every worker's group. A worker inside two ranges belongs to the lower-numbered group only;
// an index beyond the configuration's worker count has no list and stays global.
std::vector<std::uint64_t> group_of_workers(
    const std::optional<scheduler::WorkerAffinityConfig>& affinity, std::size_t workers) {
  std::vector<std::uint64_t> group_of(workers, 0);
  if (!affinity.has_value()) return group_of;
  for (std::size_t w = 0; w < workers; ++w) {
    auto it = affinity->worker_to_groups.find(w);
    if (it != affinity->worker_to_groups.end() && !it->second.empty()) {
      group_of[w] = it->second.front();
    }
  }
  return group_of;
}

// Every worker has a configured group and a core of the division; logs each assignment.
void check_assignment(const std::vector<std::uint64_t>& group_of, std::size_t groups,
                      const core_alloc::CoreAllocation& alloc) {
  for (std::size_t w = 0; w < group_of.size(); ++w) {
    if (group_of[w] >= groups) {
      fatal("worker {} assigned to group {}, but only {} groups are configured", w, group_of[w],
            groups);
    }
    if (alloc.worker_core_start + w >= alloc.core_ids.size()) {
      fatal("worker {} has no core: {} cores, workers start at {}", w, alloc.core_ids.size(),
            alloc.worker_core_start);
    }
    log::debug(kBuilderTarget,
               {{"worker_id", static_cast<std::uint64_t>(w)},
                {"group_idx", group_of[w]},
                {"core", alloc.core_ids[alloc.worker_core_start + w]}},
               "worker-to-group assignment");
  }
}

// A range group's jobs are served by its own workers only: one with configured workers but
// no thread (the division scaled the total down, or the range lies inside one that sorts
// earlier and took its workers) would queue them forever.
void check_range_groups_served(const std::vector<std::uint64_t>& group_of,
                               const std::vector<WorkerGroupConfig>& group_configs,
                               const std::optional<scheduler::WorkerAffinityConfig>& affinity) {
  for (std::uint64_t g = 1; g < group_configs.size(); ++g) {
    if (group_configs[g].workers == 0) continue;
    if (std::find(group_of.begin(), group_of.end(), g) != group_of.end()) continue;
    const WorkerRange* range = range_of(affinity, g);
    fatal(
        "worker group {} (workers {}) has {} configured workers but no worker thread: its "
        "tasks would never run",
        g, range != nullptr ? range->display() : std::string("?"), group_configs[g].workers);
  }
}

// Starts one pinned "worker-{}" thread per worker, each serving its group's channel set.
std::vector<WorkerGroup> start_workers(const SharedParts& parts,
                                       const std::vector<std::uint64_t>& group_of,
                                       const std::vector<WorkerGroupConfig>& group_configs,
                                       const core_alloc::CoreAllocation& alloc) {
  std::vector<WorkerGroup> groups(group_configs.size());
  for (std::size_t g = 0; g < group_configs.size(); ++g) groups[g].config = group_configs[g];

  for (std::size_t w = 0; w < group_of.size(); ++w) {
    const std::uint64_t group = group_of[w];
    WorkerContext context{parts.shared,
                          parts.group_sets[group],
                          static_cast<std::uint64_t>(w),
                          group,
                          alloc.core_ids[alloc.worker_core_start + w],
                          group_configs[group].spin_count};
    auto thread = thread::spawn(
        fmt::format("worker-{}", w), thread::kWorkerStackSize,
        [context = std::move(context)]() mutable { worker::run(std::move(context)); });
    if (!thread) {
      stop_started(*parts.shared, groups);
      fatal("Failed to spawn worker thread: {}", thread.error());
    }
    groups[group].handles.push_back(std::move(*thread));
  }
  return groups;
}

// Logs every group as it ended up, warning where its worker count differs from its
// configuration; returns the number of workers started.
std::uint64_t report_groups(const std::vector<WorkerGroup>& groups,
                            const std::vector<std::uint64_t>& group_of,
                            const core_alloc::CoreAllocation& alloc) {
  std::uint64_t assigned = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::uint64_t actual = groups[g].handles.size();
    assigned += actual;
    if (actual != groups[g].config.workers) {
      log::warn(kBuilderTarget,
                {{"group_idx", static_cast<std::uint64_t>(g)},
                 {"expected", groups[g].config.workers},
                 {"actual", actual}},
                "worker count mismatch");
    }
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> cores;
    for (std::size_t w = 0; w < group_of.size(); ++w) {
      if (group_of[w] != g) continue;
      ids.push_back(w);
      cores.push_back(alloc.core_ids[alloc.worker_core_start + w]);
    }
    log::info(kBuilderTarget,
              {{"group_idx", static_cast<std::uint64_t>(g)},
               {"actual_workers", actual},
               {"worker_ids", log::Display{fmt::format("[{}]", fmt::join(ids, ", "))}},
               {"core_ids", log::Display{fmt::format("[{}]", fmt::join(cores, ", "))}}},
              "worker group ready");
  }
  return assigned;
}

}  // namespace

CustomSchedulerBuilder CustomSchedulerBuilder::with_affinity_groups(
    scheduler::WorkerAffinityConfig config, std::uint64_t workers) && {
  const std::uint64_t covered = covered_workers(config);
  if (workers <= covered) {
    log::warn(kBuilderTarget,
              "all workers assigned to ranges; global tasks handled by range workers");
    group_configs.push_back(WorkerGroupConfig{0, kDefaultSpinCount});
  } else {
    const std::uint64_t global = workers - covered;
    log::info(kBuilderTarget, {{"global_worker_count", global}}, "configuring global worker group");
    group_configs.push_back(WorkerGroupConfig{global, kDefaultSpinCount});
  }

  auto ranges = config.groups;
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [group, range] : ranges) {
    log::info(kBuilderTarget, {{"group_id", group}, {"start", range.start}, {"end", range.end}},
              "configuring range group");
    group_configs.push_back(WorkerGroupConfig{range.size(), kDefaultSpinCount});
  }

  affinity = std::move(config);
  return std::move(*this);
}

CustomScheduler CustomSchedulerBuilder::build() && {
  const core_alloc::CoreAllocation alloc =
      divide_cores(group_configs, core_offset, system_threads, receiver_threads);
  std::shared_ptr<async_recorder::AsyncRecorder> used_recorder =
      recorder_for(record, std::move(recorder), alloc);
  recorder.reset();

  const std::size_t workers = static_cast<std::size_t>(alloc.worker_threads);
  SharedParts parts =
      make_shared_parts(group_configs.size(), workers, std::move(used_recorder), start_time, alloc);
  const std::vector<std::uint64_t> group_of = group_of_workers(affinity, workers);
  check_assignment(group_of, group_configs.size(), alloc);
  check_range_groups_served(group_of, group_configs, affinity);

  std::vector<WorkerGroup> groups = start_workers(parts, group_of, group_configs, alloc);
  const std::uint64_t assigned = report_groups(groups, group_of, alloc);
  if (assigned != alloc.worker_threads) {
    stop_started(*parts.shared, groups);
    fatal("Worker assignment mismatch: {} assigned, {} expected", assigned, alloc.worker_threads);
  }

  return CustomScheduler(std::move(parts.shared), std::move(groups), std::move(affinity), alloc);
}

}  // namespace korva::custom_scheduler
