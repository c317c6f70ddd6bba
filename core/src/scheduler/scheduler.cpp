/*
 * Puts one interface for spawning, counting and querying over two schedulers: a variant holds
 * either a PoolSide at index 0 or a CustomScheduler at index 1, and the calls test for the custom
 * one before they turn to the pool. Spawns and live readings of the pool pass through a SpawnGate,
 * so that shutdown can wait for the calls already inside and then destroy the pool while its owner
 * lives on. The pool's fixed properties are copied at construction and its totals at shutdown,
 * which lets both be read without the pool. create_scheduler picks the side from the
 * configuration.
 */
#include "scheduler/scheduler.hpp"

#include <chrono>
#include <utility>

#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/parker.hpp"

namespace korva::scheduler {
namespace {

// Spawns in flight into the pool, counted per stripe so that spawning threads do not share a
// written cache line; see the top of scheduler.hpp for the ordering.
class SpawnGate {
 public:
  // True lets the caller use the pool until it calls leave(); after false it must neither touch
  // the pool nor call leave(). The increment has to come before the check: in the other order a
  // spawner could read the gate as open, close() could find the count at 0, and the pool would be
  // destroyed under the spawner. As it stands, either the spawner sees `closed_` or the closer
  // sees its count.
  bool enter() noexcept {
    Stripe& s = stripe();
    s.active.fetch_add(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) [[unlikely]] {
      s.active.fetch_sub(1, std::memory_order_release);
      return false;
    }
    return true;
  }

  // Must run once for each successful enter(), on the same thread, because the stripe is chosen by
  // thread. Left from another thread, one stripe could stay at 1 while the other wraps from 0 to
  // 2^64 - 1; neither reads 0, and close() would go on waiting. The release order makes the
  // spawner's work on the pool visible to the closer that reads the lowered count.
  void leave() noexcept { stripe().active.fetch_sub(1, std::memory_order_release); }

  // Closes the gate and waits until no spawn is inside; false when it was already closed.
  bool close() noexcept {
    // The exchange picks one winner among concurrent closers. The others get false at once, even
    // while the winner is still draining.
    if (closed_.exchange(true, std::memory_order_seq_cst)) return false;
    // Sequentially consistent, not acquire: only a load in the single total order is sure
    // to see an increment ordered before the spawner's read of `closed_`.
    for (Stripe& s : stripes_) {
      // Seeing 0 once per stripe is enough. A spawner that increments after this load finds
      // `closed_` set and takes its count back without touching the pool.
      parker::wait_until(kDrainWait, [&] { return s.active.load(std::memory_order_seq_cst) == 0; });
    }
    return true;
  }

 private:
  static constexpr std::size_t kStripes = 16;
  // A spawn inside the gate leaves it without announcing it, so the closer never parks: it
  // yields at once, since the spawns it waits for are queue pushes of well under a microsecond
  // that a spin would only delay when their thread shares its core.
  static constexpr parker::WaitBudget kDrainWait{0, 0, std::chrono::nanoseconds{0}};
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> active{0};
  };

  Stripe& stripe() noexcept {
    static std::atomic<std::size_t> next{0};
    // A thread draws its number on first use and keeps it for every gate in the process. The 17th
    // thread gets 16 % 16 = 0 and shares a stripe with the first, which costs contention but not
    // correctness, since their counts add up.
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripes_[index];
  }

  Stripe stripes_[kStripes];
  // Read by every enter() and written only by close(), so it has a cache line apart from the
  // counters that change with each spawn.
  alignas(64) std::atomic<bool> closed_{false};
};

}  // namespace

// The pool together with what must outlive it. `pool` has to stay the first member: members are
// initialized in declaration order, and the ones copied from it read through it.
struct SchedulerImpl::PoolSide {
  explicit PoolSide(PoolScheduler scheduler)
      : pool(std::move(scheduler)),
        main_core(pool->main_core()),
        num_workers(pool->num_workers()),
        system_core_start(pool->system_core_start()),
        system_threads(pool->system_threads()),
        receiver_core_start(pool->receiver_core_start()),
        receiver_threads(pool->receiver_threads()),
        worker_cores(pool->worker_cores()),
        recorder(pool->recorder()) {}

  // Present until shutdown; reached only through the gate once other threads may spawn.
  std::optional<PoolScheduler> pool;
  SpawnGate gate;
  // This and the constants below never change after construction, so they are read without the
  // gate, also after shutdown.
  const std::optional<core_alloc::CoreId> main_core;
  const std::uint64_t num_workers;
  const std::uint64_t system_core_start;
  const std::uint64_t system_threads;
  const std::uint64_t receiver_core_start;
  const std::uint64_t receiver_threads;
  const std::vector<std::uint64_t> worker_cores;
  // Shared ownership keeps the recorder alive once the pool is gone, so records can still be
  // written after shutdown.
  const std::shared_ptr<async_recorder::AsyncRecorder> recorder;
  std::atomic<std::uint64_t> final_spawned{0};
  std::atomic<std::uint64_t> final_completed{0};

  // Reads a live total inside the gate, or the saved one once the gate is closed. `read` and
  // `final_value` must name the same total, as nothing here checks that they match.
  template <class Read>
  std::uint64_t counter(Read read, const std::atomic<std::uint64_t>& final_value) {
    if (!gate.enter()) return final_value.load(std::memory_order_acquire);
    const std::uint64_t value = read(*pool);
    gate.leave();
    return value;
  }

  // The order matters: closing the gate drains the calls that use the pool, the totals are copied
  // while it still exists, and only then is it destroyed. Later calls return at the gate, so an
  // explicit shutdown followed by the destructor's is harmless.
  void shutdown() {
    if (!gate.close()) return;
    final_spawned.store(pool->total_spawned(), std::memory_order_release);
    final_completed.store(pool->total_completed(), std::memory_order_release);
    pool.reset();  // terminates the pool without waiting for its threads
  }
};

SchedulerImpl::SchedulerImpl(PoolScheduler pool)
    : impl_(std::make_unique<PoolSide>(std::move(pool))) {}

SchedulerImpl::SchedulerImpl(custom_scheduler::CustomScheduler custom) : impl_(std::move(custom)) {}

// Moving leaves the source on the same variant index. A pool source then holds a null pointer,
// which only shutdown() and pool() test for; the other pool paths dereference it, so a moved-from
// scheduler may only be destroyed, assigned to or asked for those two.
SchedulerImpl::SchedulerImpl(SchedulerImpl&&) noexcept = default;

SchedulerImpl& SchedulerImpl::operator=(SchedulerImpl&& other) noexcept {
  // Without this test a self-assignment would shut down the scheduler it is meant to keep.
  if (this != &other) {
    shutdown();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

SchedulerImpl::~SchedulerImpl() { shutdown(); }

// Callers must ask this before spawn_node(), which ends in fatal() on the pool side.
bool SchedulerImpl::has_typed_spawn() const noexcept { return impl_.index() == 1; }

void SchedulerImpl::spawn_node(std::uint64_t group, std::uint8_t priority,
                               NodeTaskDesc task) const {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    custom->spawn_node(group, priority, task);
    return;
  }
  fatal("spawn_node requires has_typed_spawn() == true");
}

// The pool has no groups or levels here, so `group` and `priority` count only for the custom
// scheduler.
void SchedulerImpl::spawn_with_meta(std::uint64_t group, std::uint8_t priority,
                                    std::optional<TaskMeta> meta, task::BoxedNodeTask task) const {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    custom->spawn_with_meta_in_group(group, priority, meta, std::move(task));
    return;
  }
  PoolSide& side = *std::get<0>(impl_);
  if (side.gate.enter()) {
    side.pool->spawn_task_with_meta(meta, std::move(task));
    side.gate.leave();
    return;
  }
  // Shut down. Releasing the task may release the last holder of this scheduler, so nothing
  // of it is touched afterwards.
  task::BoxedNodeTask dropped = std::move(task);
}

void SchedulerImpl::spawn_behind(std::uint64_t group, std::optional<TaskMeta> meta,
                                 task::BoxedNodeTask task) const {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    // The last level stands in for "behind" here, while the pool has a call of its own for it.
    custom->spawn_with_meta_in_group(
        group, static_cast<std::uint8_t>(custom_scheduler::kLevels - 1), meta, std::move(task));
    return;
  }
  PoolSide& side = *std::get<0>(impl_);
  if (side.gate.enter()) {
    side.pool->spawn_task_behind(meta, std::move(task));
    side.gate.leave();
    return;
  }
  // The task is destroyed without being run, as the last step, for the reason given in
  // spawn_with_meta().
  task::BoxedNodeTask dropped = std::move(task);
}

// Gives the group number to pass to the spawn calls. Without an affinity the answer is 0 whatever
// `spec` says, and so it is for the pool, which ignores the number.
std::uint64_t SchedulerImpl::group_for(
    const std::optional<worker_range::WorkerRangeSpec>& spec) const {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->affinity().has_value() ? custom->affinity()->get_group(spec) : 0;
  }
  return 0;
}

std::optional<core_alloc::CoreId> SchedulerImpl::main_core() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->main_core();
  }
  return std::get<0>(impl_)->main_core;
}

const std::vector<std::uint64_t>& SchedulerImpl::worker_cores() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->worker_cores();
  }
  // The reference points into the PoolSide. It survives shutdown and a move of this object, but
  // not the destruction of the scheduler that owns the PoolSide.
  return std::get<0>(impl_)->worker_cores;
}

std::uint64_t SchedulerImpl::num_workers() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->num_workers();
  }
  return std::get<0>(impl_)->num_workers;
}

std::uint64_t SchedulerImpl::system_core_start() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->system_core_start();
  }
  return std::get<0>(impl_)->system_core_start;
}

std::uint64_t SchedulerImpl::system_threads() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->system_threads();
  }
  return std::get<0>(impl_)->system_threads;
}

std::uint64_t SchedulerImpl::receiver_core_start() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->receiver_core_start();
  }
  return std::get<0>(impl_)->receiver_core_start;
}

std::uint64_t SchedulerImpl::receiver_threads() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->receiver_threads();
  }
  return std::get<0>(impl_)->receiver_threads;
}

std::uint64_t SchedulerImpl::total_spawned() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->total_spawned();
  }
  PoolSide& side = *std::get<0>(impl_);
  return side.counter([](const PoolScheduler& p) { return p.total_spawned(); }, side.final_spawned);
}

std::uint64_t SchedulerImpl::total_completed() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->total_completed();
  }
  PoolSide& side = *std::get<0>(impl_);
  return side.counter([](const PoolScheduler& p) { return p.total_completed(); },
                      side.final_completed);
}

bool SchedulerImpl::idle() const noexcept {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    return custom->idle();
  }
  PoolSide& side = *std::get<0>(impl_);
  if (!side.gate.enter()) return true;  // shut down: its queues are gone, nothing to wait for
  // A snapshot: another thread may spawn before the caller looks at the result.
  const bool idle = side.pool->idle();
  side.gate.leave();
  return idle;
}

void SchedulerImpl::write_record(const std::string& path) const {
  if (const auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    custom->write_record(path);
    return;
  }
  const PoolSide& side = *std::get<0>(impl_);
  if (side.recorder == nullptr) {
    log::debug(kSchedulerTarget, "recorder not enabled");
    return;
  }
  // A failed write is only logged; the caller is not told.
  if (auto written = side.recorder->write_to_csv(path); !written) {
    log::warn(kSchedulerTarget, {{"error", written.error()}}, "failed to write records");
  }
}

// Also runs from the destructor and from move assignment, hence the null test for a moved-from
// pool side.
void SchedulerImpl::shutdown() {
  if (auto* custom = std::get_if<custom_scheduler::CustomScheduler>(&impl_)) {
    custom->shutdown();
  } else if (auto& side = std::get<0>(impl_); side != nullptr) {
    side->shutdown();
  }
}

const custom_scheduler::CustomScheduler* SchedulerImpl::custom() const noexcept {
  return std::get_if<custom_scheduler::CustomScheduler>(&impl_);
}

// The pointer is handed out without entering the gate, so shutdown() does not wait for those who
// use it. It must not be used during or after shutdown; once the pool is gone, this returns null.
const PoolScheduler* SchedulerImpl::pool() const noexcept {
  if (impl_.index() != 0 || std::get<0>(impl_) == nullptr) return nullptr;
  const PoolSide& side = *std::get<0>(impl_);
  return side.pool.has_value() ? &*side.pool : nullptr;
}

SchedulerImpl create_scheduler(SchedulerConfig config) {
  if (config.workers == 0) fatal("worker count must be at least 1");

  if (is_pool_kind(config.kind)) {
    config.affinity.reset();  // the pool has no worker groups
    return SchedulerImpl(PoolScheduler(config.kind, config.core_offset, config.workers,
                                       config.record, std::move(config.recorder), config.start_time,
                                       config.system_threads, config.receiver_threads));
  }

  custom_scheduler::CustomSchedulerBuilder builder;
  builder.start_time = config.start_time;
  builder.core_offset = config.core_offset;
  builder.system_threads = config.system_threads;
  builder.receiver_threads = config.receiver_threads;
  builder.record = config.record;
  builder.recorder = std::move(config.recorder);
  // With no affinity, or one without groups, all workers form a single group: 8 workers give one
  // group of 8 with the default spin count. An affinity with an empty group list is still passed
  // on, so group_for() will consult it.
  if (!config.affinity.has_value() || config.affinity->groups.empty()) {
    builder.group_configs.push_back(
        custom_scheduler::WorkerGroupConfig{config.workers, custom_scheduler::kDefaultSpinCount});
    builder.affinity = std::move(config.affinity);
  } else {
    builder = std::move(builder).with_affinity_groups(std::move(*config.affinity), config.workers);
  }
  return SchedulerImpl(std::move(builder).build());
}

}  // namespace korva::scheduler
