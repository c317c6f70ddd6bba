// A `SpawnSeam` for runtime tests: every spawn is queued, nothing runs until the test takes
// a job and runs it, in whatever order the test picks, on its own thread. `group_for` answers
// from a table the test fills. Test-only: no library source includes it.
//
// Spawns may come from several threads; the queue is guarded by one mutex (tests only).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "scheduler/spawn_seam.hpp"

namespace korva::scheduler {

class SpawnSeamDouble final : public SpawnSeam {
 public:
  // One spawned job: a typed task or a boxed one, with where it was sent.
  struct Job {
    std::uint64_t group = 0;
    std::uint8_t priority = 0;
    std::optional<TaskMeta> meta;  // boxed jobs only
    std::variant<custom_scheduler::NodeTaskDesc, task::BoxedNodeTask> task;
    bool behind = false;  // queued through `spawn_behind`

    bool is_typed() const noexcept { return task.index() == 0; }
    const custom_scheduler::NodeTaskDesc& typed() const { return std::get<0>(task); }
  };

  explicit SpawnSeamDouble(bool typed = false) : typed_(typed) {}

  // `group_for(spec)` gives `group`; unlisted specs (and none) give 0.
  void set_group(std::optional<worker_range::WorkerRangeSpec> spec, std::uint64_t group) {
    std::lock_guard lock(mutex_);
    groups_.emplace_back(std::move(spec), group);
  }

  bool has_typed_spawn() const noexcept override { return typed_; }

  void spawn_node(std::uint64_t group, std::uint8_t priority,
                  custom_scheduler::NodeTaskDesc task) const override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{group, priority, std::nullopt, task});
  }

  void spawn_with_meta(std::uint64_t group, std::uint8_t priority, std::optional<TaskMeta> meta,
                       task::BoxedNodeTask task) const override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{group, priority, meta, std::move(task)});
  }

  void spawn_behind(std::uint64_t group, std::optional<TaskMeta> meta,
                    task::BoxedNodeTask task) const override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{group, 0, meta, std::move(task), true});
  }

  std::uint64_t group_for(const std::optional<worker_range::WorkerRangeSpec>& spec) const override {
    std::lock_guard lock(mutex_);
    for (const auto& [s, g] : groups_) {
      if (s == spec) return g;
    }
    return 0;
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

  // Takes the job at `position` in spawn order (0 = oldest) out of the queue.
  std::optional<Job> take(std::size_t position = 0) {
    std::lock_guard lock(mutex_);
    if (position >= jobs_.size()) return std::nullopt;
    Job job = std::move(jobs_[position]);
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(position));
    return job;
  }

  // Every job queued so far, oldest first, leaving the queue empty.
  std::vector<Job> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(jobs_, {});
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Job> jobs_;
  std::vector<std::pair<std::optional<worker_range::WorkerRangeSpec>, std::uint64_t>> groups_;
  bool typed_;
};

}  // namespace korva::scheduler
