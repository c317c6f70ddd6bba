#include "scheduler/custom_scheduler/worker.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "scheduler/core_alloc.hpp"
#include "scheduler/worker_prep.hpp"
#include "support/parker.hpp"

namespace korva::custom_scheduler {

namespace worker {

constinit thread_local WorkerState WORKER_STATE{};

}  // namespace worker

namespace {

// The scheduler whose worker the calling thread is; null elsewhere. Written only by the
// thread itself.
constinit thread_local const SharedWorkerState* t_owner = nullptr;
// Spawns of the calling worker's current job into the sets it serves.
constinit thread_local std::uint32_t t_spawns_in_job = 0;

unsigned __int128 nanos_since(clock::TimePoint start) noexcept {
  const clock::TimePoint now = clock::Monotonic::now();
  if (now <= start) return 0;
  return static_cast<unsigned __int128>((now - start).count());
}

}  // namespace

SharedWorkerState::SharedWorkerState(std::shared_ptr<SleeperTable> sleepers,
                                     std::vector<std::shared_ptr<ChannelSet>> group_sets,
                                     std::shared_ptr<async_recorder::AsyncRecorder> recorder,
                                     clock::TimePoint start_time, std::uint64_t recorder_base,
                                     std::size_t workers)
    : sleepers_(std::move(sleepers)),
      global_(std::make_unique<ChannelSet>(sleepers_, true)),
      group_sets_(std::move(group_sets)),
      recorder_(std::move(recorder)),
      start_time_(start_time),
      recorder_base_(recorder_base),
      workers_(workers),
      completed_(std::make_unique<Counter[]>(workers + 1)) {}

SharedWorkerState::~SharedWorkerState() { delete executor_.load(std::memory_order_acquire); }

bool SharedWorkerState::install_executor(NodeExecutor executor) {
  auto owned = std::make_unique<const NodeExecutor>(std::move(executor));
  const NodeExecutor* expected = nullptr;
  if (!executor_.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    return false;
  }
  owned.release();
  return true;
}

bool SharedWorkerState::first_spawn_of_callers_job(const ChannelSet& set) const noexcept {
  if (t_owner != this) return false;
  const std::uint64_t group = worker::WORKER_STATE.group;
  if (&set != global_.get() && (group >= group_sets_.size() || group_sets_[group].get() != &set)) {
    return false;
  }
  return t_spawns_in_job++ == 0;
}

bool SharedWorkerState::caller_is_worker() const noexcept { return t_owner == this; }

void SharedWorkerState::count_completed() noexcept {
  // Only this scheduler's workers own a counter: another scheduler's worker, or any other
  // thread, shares the overflow counter.
  const std::uint64_t index = worker::WORKER_STATE.worker_index;
  if (t_owner == this && index < workers_) {
    Counter& c = completed_[index];
    c.value.store(c.value.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  } else {
    completed_[workers_].value.fetch_add(1, std::memory_order_acq_rel);
  }
}

std::uint64_t SharedWorkerState::total_completed() const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i <= workers_; ++i) {
    sum += completed_[i].value.load(std::memory_order_acquire);
  }
  return sum;
}

void SharedWorkerState::check_timed_out_park(SleeperTable& sleepers, std::size_t worker,
                                             ChannelSet& own, ChannelSet& global) noexcept {
  auto stranded = [&](ChannelSet& set) { return set.any_queued() && set.searching() == 0; };
  auto settled = [&] {
    return sleepers.claimed_by(worker) != SleeperTable::kAsleep ||
           (!stranded(own) && !stranded(global));
  };
  if (settled()) return;
  // A sender between its push and its claim of this worker is no loss: the worker is still
  // registered and unclaimed, and the sender claims it, or another worker, once it runs on.
  // Preempted in that window (a loaded host, a sanitizer's slow-down), a sender stays there
  // for milliseconds, far past the 1000 pauses (about 25 us) this check once waited, and its
  // slow wake-up was counted as lost. So the check waits until the job is claimed, searched
  // for or taken, up to a second: a job still stranded then has nobody who would wake for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; !settled(); ++i) {
    if (i < 1000) {
      parker::cpu_relax();
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      lost_wakeups_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ::sched_yield();
  }
}

void SharedWorkerState::wake_all() noexcept {
  for (std::size_t w = 0; w < sleepers_->size(); ++w) sleepers_->parker(w).unpark();
}

std::size_t SharedWorkerState::drain_all() noexcept {
  std::size_t dropped = global_->drain();
  for (const auto& set : group_sets_) dropped += set->drain();
  return dropped;
}

namespace worker {
namespace {

// The six tries of one pass, in priority order; `run(job)` is called on the first job found,
// in its channel slot (no move out of the channel: a boxed job's task is moved only once,
// into the slot).
template <class Run>
bool try_all(ChannelSet& own, ChannelSet& global, Run& run) {
  return own.try_take(0, run) || own.try_take(1, run) || global.try_take(0, run) ||
         global.try_take(1, run) || own.try_take(2, run) || global.try_take(2, run);
}

// The spin-wait hint before spin pass `pass`: 256 pauses for every worker searching the
// global set, at most 1,024 (about 27 us at 26 ns a pause), cut short when a send pokes one
// of the worker's sets or shutdown is requested. The searchers together poll the channels
// about once per 256 pauses (7 us; 4 us with seven of them, by the cap), so a spin phase
// lasts 0.4 ms (one searcher) to 1.7 ms (four or more). The first pass waits one pause:
// a send between the worker's last try and its count in `searching_` neither woke nor poked
// it.
//
// Why so seldom: a worker running a chain sends the successor and takes it back about 40 ns
// later, when its job has returned. A searcher that polls inside that window takes the chain
// to its own core, and a move costs about 2 us there (the chain's lines cross the cache
// complex); a poll outside it still takes the channel's lines from the sender. With the
// earlier hint (1 pause, doubling every 4 passes up to 128), the worker that lost the chain
// searched at once with the shortest hints and took it back: 237 of 256 hops moved cores.
// Here 1-2 of 256 do; S2 per hop went from 3.55 to 1.69 times oneTBB's (bench_scheduler
// --shapes).
//
// What needs a searcher at once pokes: a send from a thread that is no worker of the set, and
// every spawn of a job after its first into its worker's sets (a fan-out: the worker runs one
// job at a time). A job's first spawn (a successor) does not: the worker most likely takes it
// back itself. So S1's hand-off from outside still takes about 1 us.
constexpr std::uint64_t kHintPerSearcher = 256;
constexpr std::uint64_t kHintMax = 1024;

void spin_hint(std::uint64_t pass, const SharedWorkerState& shared, const ChannelSet* own,
               const ChannelSet& global) noexcept {
  const std::uint64_t searchers = std::max<std::uint32_t>(global.searching(), 1);
  const std::uint64_t pauses = pass == 0 ? 1 : std::min(kHintMax, kHintPerSearcher * searchers);
  const std::uint32_t global_pokes = global.pokes();
  const std::uint32_t own_pokes = own != nullptr ? own->pokes() : 0;
  for (std::uint64_t i = 0; i < pauses; ++i) {
    parker::cpu_relax();
    if (global.pokes() != global_pokes || (own != nullptr && own->pokes() != own_pokes) ||
        shared.shutdown_requested()) {
      return;
    }
  }
}

void run_typed(SharedWorkerState& shared, const NodeTaskDesc& task) {
  if (const NodeExecutor* executor = shared.executor()) {
    if (task.record && shared.recording()) {
      const unsigned __int128 start_ns = nanos_since(shared.start_time());
      (*executor)(task);
      const unsigned __int128 end_ns = nanos_since(shared.start_time());
      async_recorder::send_record(async_recorder::Record{task.info.slot, task.job_id, start_ns,
                                                         end_ns, WORKER_STATE.core, task.info.node,
                                                         task.info.index});
    } else {
      (*executor)(task);
    }
  }
  shared.count_completed();
}

void run_job(SharedWorkerState& shared, Job& job) {
  if (NodeTaskDesc* typed = std::get_if<NodeTaskDesc>(&job)) {
    run_typed(shared, *typed);
  } else {
    execute_boxed(shared, std::move(std::get<BoxedJob>(job)), shared.recording());
  }
}

}  // namespace

void execute_boxed(SharedWorkerState& shared, BoxedJob&& job, bool recording) {
  if (recording && job.meta.has_value()) {
    const unsigned __int128 start_ns = nanos_since(shared.start_time());
    job.task();
    const unsigned __int128 end_ns = nanos_since(shared.start_time());
    job.task = nullptr;  // consumed by its call: release what it holds now
    async_recorder::send_record(async_recorder::Record{job.meta->slot, job.job_id, start_ns, end_ns,
                                                       WORKER_STATE.core, job.meta->node_id,
                                                       job.meta->index});
  } else {
    job.task();
    job.task = nullptr;
  }
  shared.count_completed();
}

void run(WorkerContext context) {
  (void)core_alloc::pin_to_core(context.core);  // an unpinned worker still runs correctly
  worker_ids::set_worker_id(context.core);
  worker_ids::set_worker_index(context.worker_index);
  worker_prep::run();
  WORKER_STATE = WorkerState{context.worker_index, context.group, context.core};
  t_owner = context.shared.get();
  parker::set_parking_timer_slack();

  SharedWorkerState& shared = *context.shared;
  if (const auto& recorder = shared.recorder();
      recorder != nullptr && context.core >= shared.recorder_base()) {
    // A channel index beyond the recorder's installs nothing: the worker then records nothing.
    recorder->attach_current_thread(context.core - shared.recorder_base());
  }

  ChannelSet& own = *context.own;
  ChannelSet& global = shared.global();
  const std::size_t me = static_cast<std::size_t>(context.worker_index);
  SleeperTable& sleepers = shared.sleepers();
  parker::Parker& parker = sleepers.parker(me);
  // Group 0's own set is never a spawn target: registering there would only cost senders.
  const bool register_own = context.group != 0;

  // In which sets this worker is counted as searching (see channels.hpp).
  bool searching_own = false;
  bool searching_global = false;
  auto begin_search = [&] {
    if (register_own && !searching_own) own.begin_search();
    if (!searching_global) global.begin_search();
    searching_own = register_own;
    searching_global = true;
  };
  // `took_job`: the search ended with a job; the last searcher of a set then hands the
  // search on when that set still holds one.
  auto end_search = [&](bool took_job) {
    if (searching_global && global.end_search() && took_job) global.wake_if_pending();
    if (searching_own && own.end_search() && took_job) own.wake_if_pending();
    searching_own = searching_global = false;
  };

  // Registered in both sets' `waiting_` (between the last spin pass and the end of the park).
  bool registered = false;
  // Leaves the registers; a sender that claimed this worker counted it as searching in the
  // sender's set. Returns whether a sender claimed it.
  auto leave_sleep = [&] {
    registered = false;
    global.unregister_sleeper(me);
    if (register_own) own.unregister_sleeper(me);
    const std::uint32_t claim = sleepers.take_claim(me);
    if (claim == SleeperTable::kClaimedByGlobal) searching_global = true;
    if (claim == SleeperTable::kClaimedByGroup) searching_own = true;
    return claim != SleeperTable::kAsleep;
  };
  // After a park that ended by its time-out nothing was sent: the next pass goes back to
  // sleep without spinning. Idle, a worker then costs one wake-up per 500 us instead of a
  // wake-up and a spin phase (idle CPU per worker measured in bench/scheduler).
  bool spin = true;
  // Runs a job found by a try, where it lies in its channel.
  auto run_found = [&](Job& job) {
    if (registered) (void)leave_sleep();
    spin = true;
    end_search(true);
    t_spawns_in_job = 0;
    run_job(shared, job);
  };
  while (!shared.shutdown_requested()) {
    if (try_all(own, global, run_found)) continue;
    if (spin) {
      begin_search();
      bool found = false;
      for (std::uint64_t i = 0; !found && i < context.spin_count; ++i) {
        spin_hint(i, shared, register_own ? &own : nullptr, global);
        found = try_all(own, global, run_found);
      }
      if (found) continue;
    }
    sleepers.mark_asleep(me);
    if (register_own) own.register_sleeper(me);
    global.register_sleeper(me);
    registered = true;
    end_search(false);  // after registering: a sender then sees the bit or the re-check the job
    if (try_all(own, global, run_found)) continue;
    bool notified = true;
    if (!shared.shutdown_requested()) {
      shared.note_parking(true);
      notified = parker.park(kParkTimeout);
      shared.note_parking(false);
      if (!notified) shared.check_timed_out_park(sleepers, me, own, global);
    }
    const bool claimed = leave_sleep();
    spin = notified || claimed;
    // The loop starts over at the shutdown check, then level 0 of the own set.
  }
  end_search(false);

  async_recorder::clear_worker_recorder();
  WORKER_STATE = WorkerState{};
  t_owner = nullptr;
}

}  // namespace worker
}  // namespace korva::custom_scheduler
