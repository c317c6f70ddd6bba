// The custom scheduler's workers: the state that the scheduler and all its "worker-{}" threads
// share (`SharedWorkerState`), what each worker starts with (`WorkerContext`), the worker
// thread body (`worker::run`) and the running of one boxed job (`worker::execute_boxed`).
//
// A worker serves its own group's set O and the global set G, trying without waiting, in this
// order: O level 0, O level 1, G level 0, G level 1, O level 2, G level 2. The pass starts
// again at O level 0 after every job, so a newly queued high-priority job is taken before
// lower levels. A job runs where it lies in its channel slot. Finding nothing, it counts
// itself as searching in both sets and spins `spin_count` passes (64: a spin-wait hint of 256
// pauses per searcher, at most 1,024, that a poking send cuts short, and six tries per pass;
// 0.4 to 1.7 ms, see `spin_hint` in worker.cpp), then registers with both sets and parks for
// at most 500 us, so it rechecks the shutdown flag and the priority order at least that
// often; a send to either set wakes it at once unless a worker of that set is searching.
// After a park that timed out it parks again without spinning.
//
// Memory ordering of `SharedWorkerState`:
//   - `next_job_id`: relaxed fetch-and-add by every spawner; ids need only be unique.
//   - completion counters: one per worker on its own cache line, written only by its worker
//     (release store of the incremented value, no locked instruction); `total_completed` sums
//     them with acquire loads, so a reader that sees a job counted also sees what it did.
//     Threads that are no workers of this scheduler count into a shared overflow counter.
//   - executor slot: set once by a compare-and-swap (acquire-release) from null to the owned
//     executor; workers load it with acquire, so they see the executor fully built.
//   - `shutdown_requested`: stored true once, sequentially consistent (it also closes the
//     spawn paths, see `CustomScheduler`); workers read it with acquire before every job and
//     before they park.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scheduler/async_recorder.hpp"
#include "scheduler/custom_scheduler/channels.hpp"
#include "scheduler/worker_ids.hpp"
#include "support/clock.hpp"

namespace korva::custom_scheduler {

// The state that the scheduler and every one of its workers share.
class SharedWorkerState {
 public:
  // `group_sets[g]` is the set of worker group g (entry 0 included, never a spawn target);
  // `workers` is the number of worker threads that will count completions.
  SharedWorkerState(std::shared_ptr<SleeperTable> sleepers,
                    std::vector<std::shared_ptr<ChannelSet>> group_sets,
                    std::shared_ptr<async_recorder::AsyncRecorder> recorder,
                    clock::TimePoint start_time, std::uint64_t recorder_base, std::size_t workers);
  ~SharedWorkerState();
  SharedWorkerState(const SharedWorkerState&) = delete;
  SharedWorkerState& operator=(const SharedWorkerState&) = delete;

  ChannelSet& global() noexcept { return *global_; }
  const std::vector<std::shared_ptr<ChannelSet>>& group_sets() const noexcept {
    return group_sets_;
  }
  // The set a spawn for `group` goes to: group 0, or one this scheduler does not know, selects
  // the global set.
  ChannelSet& channel_for(std::uint64_t group) noexcept {
    return group != 0 && group < group_sets_.size() ? *group_sets_[group] : *global_;
  }
  SleeperTable& sleepers() noexcept { return *sleepers_; }

  const std::shared_ptr<async_recorder::AsyncRecorder>& recorder() const noexcept {
    return recorder_;
  }
  bool recording() const noexcept { return recorder_ != nullptr; }
  clock::TimePoint start_time() const noexcept { return start_time_; }
  std::uint64_t recorder_base() const noexcept { return recorder_base_; }

  // The installed executor, or null before `install_executor`.
  const NodeExecutor* executor() const noexcept {
    return executor_.load(std::memory_order_acquire);
  }
  // Installs `executor` when the slot is empty; false (the executor released) otherwise.
  bool install_executor(NodeExecutor executor);

  std::uint64_t take_job_id() noexcept {
    return next_job_id_.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t total_spawned() const noexcept {
    return next_job_id_.load(std::memory_order_relaxed);
  }

  // Called by every spawn into `set`: true when the calling thread is one of this scheduler's
  // workers, serves `set`, and has spawned nothing else into its sets since its current job
  // started. Such a job (a chain's successor) is most likely the worker's own next one.
  bool first_spawn_of_callers_job(const ChannelSet& set) const noexcept;
  // Whether the calling thread is one of this scheduler's workers.
  bool caller_is_worker() const noexcept;

  // Counts one finished (or dropped) job for the calling thread.
  void count_completed() noexcept;
  std::uint64_t total_completed() const noexcept;

  bool shutdown_requested() const noexcept {
    return shutdown_requested_.load(std::memory_order_acquire);
  }
  // Sets the flag; true for the one call that set it first.
  bool request_shutdown() noexcept {
    return !shutdown_requested_.exchange(true, std::memory_order_seq_cst);
  }
  // Whether a spawn that has just queued its job must take it back (sequentially consistent:
  // pairs with the flag's store, see `CustomScheduler`).
  bool spawn_closed() const noexcept { return shutdown_requested_.load(std::memory_order_seq_cst); }

  // Test hooks. Workers inside (or about to enter) their park, and parks that ended by their
  // time-out while a job of the worker's sets was queued with nobody searching or claimed to
  // run it: a lost wake-up. Written only on the idle path.
  std::size_t parked_workers() const noexcept { return parked_.load(std::memory_order_seq_cst); }
  std::uint64_t lost_wakeups() const noexcept {
    return lost_wakeups_.load(std::memory_order_relaxed);
  }
  // Parks that have ended, by wake-up or time-out.
  std::uint64_t parks_ended() const noexcept {
    return parks_ended_.load(std::memory_order_relaxed);
  }
  void note_parking(bool entering) noexcept {
    if (entering) {
      parked_.fetch_add(1, std::memory_order_seq_cst);
    } else {
      parked_.fetch_sub(1, std::memory_order_relaxed);
      parks_ended_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Called by a worker whose park timed out: counts a lost wake-up when one of its sets holds
  // a job that nobody searches for and no sender is about to claim the worker for.
  void check_timed_out_park(SleeperTable& sleepers, std::size_t worker, ChannelSet& own,
                            ChannelSet& global) noexcept;

  // Wakes every worker, so each sees the flag at once.
  void wake_all() noexcept;
  // Releases every queued job of every set unrun; returns how many there were.
  std::size_t drain_all() noexcept;

 private:
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value{0};
  };

  std::shared_ptr<SleeperTable> sleepers_;
  std::unique_ptr<ChannelSet> global_;
  std::vector<std::shared_ptr<ChannelSet>> group_sets_;
  std::shared_ptr<async_recorder::AsyncRecorder> recorder_;
  const clock::TimePoint start_time_;
  const std::uint64_t recorder_base_;
  std::atomic<const NodeExecutor*> executor_{nullptr};
  const std::size_t workers_;
  std::unique_ptr<Counter[]> completed_;  // workers_ + 1: the last is the overflow counter
  alignas(64) std::atomic<std::uint64_t> next_job_id_{0};
  alignas(64) std::atomic<bool> shutdown_requested_{false};
  alignas(64) std::atomic<std::size_t> parked_{0};
  std::atomic<std::uint64_t> lost_wakeups_{0};
  std::atomic<std::uint64_t> parks_ended_{0};
};

// The worker thread's own identity in this scheduler (module `worker`): its worker index, its
// group and the core it is pinned to (the `worker` column of its task records). All ones on
// threads that are no custom worker.
struct WorkerState {
  std::uint64_t worker_index = worker_ids::kNoWorker;
  std::uint64_t group = worker_ids::kNoWorker;
  std::uint64_t core = worker_ids::kNoWorker;
};

namespace worker {

extern constinit thread_local WorkerState WORKER_STATE;

}  // namespace worker

// What a worker thread is started with and owns for its life.
struct WorkerContext {
  std::shared_ptr<SharedWorkerState> shared;
  std::shared_ptr<ChannelSet> own;  // group_sets[group]
  std::uint64_t worker_index = 0;
  std::uint64_t group = 0;
  std::uint64_t core = 0;
  std::uint64_t spin_count = 64;
};

namespace worker {

// Longest single park of an idle worker.
inline constexpr std::chrono::microseconds kParkTimeout{500};

// The body of one "worker-{}" thread: pins itself, sets its thread-local identity, takes its
// record channel, serves its channels until the shutdown flag is set, then releases its
// handles. An exception from a job is not caught here: the thread wrapper reports it and
// ends the process.
void run(WorkerContext context);

// Runs `job`'s task (consuming it), records it when `recording` and the job has a meta, and
// counts it.
void execute_boxed(SharedWorkerState& shared, BoxedJob&& job, bool recording);

}  // namespace worker
}  // namespace korva::custom_scheduler
