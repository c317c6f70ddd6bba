#include "scheduler/thread_pool.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <bit>
#include <chrono>
#include <vector>

#include "scheduler/chase_lev_deque.hpp"
#include "scheduler/mpmc_queue.hpp"
#include "support/parker.hpp"
#include "support/thread.hpp"

namespace korva::scheduler {
namespace {

// Idle budget before a thread sleeps: 1024 rounds of one scan of every queue and 4 pauses
// (4 x 26 ns on the build host, about 150-200 ns per round with the scan) is about 150-200 us
// of spinning, then 8 yields (about 2.5 us). A task spawned within that window starts without
// a futex wake-up, which costs the sleeper 50-100 us on the build host's virtual machine.
constexpr std::uint32_t kSpinRounds = 1024;
constexpr std::uint32_t kPausesPerRound = 4;
constexpr std::uint32_t kYieldRounds = 8;
// A thief takes another thread's next task only after seeing the same task in its slot for
// this many of its spin rounds (about 3 us): long enough for the owner to finish the task
// that spawned it and run it itself, on the core whose cache holds its data. With every
// spawn stealable at once, 47.7% of the hops of a 256-task chain on 8 threads moved to
// another core and a hop cost about 1 us; on one core it costs 150-200 ns.
constexpr std::uint32_t kSlotAgeRounds = 16;
// A spinning thread looks at the other threads' slots only every kSlotPollRounds of its
// rounds (about 1 us): each look pulls the owner's slot line into the spinner's cache, and
// the owner's next exchange on it (two per hop of a chain) must then invalidate that copy.
// Looking every round, the hop of a 1000-task chain on 8 threads took 46-59 ns (best of 10
// rounds, three runs on the loaded build host); every 8 rounds, 30-55 ns in the same runs.
constexpr std::uint32_t kSlotPollRounds = 8;
constexpr std::uint32_t kMaxParkDoublings = 4;
// Smallest partial batch of released blocks a thread hands back when it runs out of work
// (before it parks it hands back all of them).
constexpr std::size_t kFlushWhileSearching = 4;

struct alignas(64) Worker {
  ChaseLevDeque<PoolTask> deque;
  ChaseLevDeque<PoolTask> fifo;
  // The task this thread spawned last (WorkStealing spawns only); the owner runs it next.
  alignas(64) std::atomic<PoolTask*> next{nullptr};
  // Tasks this thread has handed to the pool. Written only by the owner, before it publishes
  // the task (a plain store of the incremented value: no locked instruction, and on the line
  // the owner writes on every spawn anyway); summed by `total_spawned` with acquire loads.
  std::atomic<std::uint64_t> spawned{0};
  // Tasks this thread has run, counted the same way after each one.
  std::atomic<std::uint64_t> completed{0};
  parker::Parker parker;

  static void count(std::atomic<std::uint64_t>& counter) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  void count_spawn() noexcept { count(spawned); }
};

// What a spinning thread saw in one victim's slot, and for how many of its rounds.
struct SlotSighting {
  PoolTask* task = nullptr;
  std::uint32_t rounds = 0;
};

class FnTask final : public PoolTask {
 public:
  explicit FnTask(ThreadPool::Task fn) : fn_(std::move(fn)) {}
  void run() override {
    fn_();
    Recycler<FnTask>::release(this);
  }
  void discard() noexcept override { Recycler<FnTask>::release(this); }

 private:
  ThreadPool::Task fn_;
};

}  // namespace

struct ThreadPool::State {
  State(std::size_t threads, StartHandler handler, std::chrono::nanoseconds park)
      : start_handler(std::move(handler)),
        park_timeout(park),
        sleeper_words((threads + 63) / 64),
        sleepers(std::make_unique<SleeperWord[]>(sleeper_words)) {
    workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
    sightings.resize(threads * threads);
    // The shared queue holds its spare blocks from the start: otherwise it keeps only as many
    // as its deepest backlog so far, and a later burst that the pool threads drain more
    // slowly (a loaded host) allocated a block per 63 spawns in the pool's steady state.
    injector.fill_spares();
  }

  // Runs when the last thread and the last handle are gone: nobody else touches the queues.
  ~State() {
    for (auto& worker : workers) {
      if (PoolTask* task = worker->next.exchange(nullptr, std::memory_order_acquire)) {
        task->discard();
      }
      while (PoolTask* task = worker->deque.pop()) task->discard();
      while (PoolTask* task = worker->fifo.steal_one()) task->discard();
    }
    for (PoolTask* task = nullptr; injector.pop(task);) task->discard();
  }

  static void run(std::shared_ptr<State> self, std::size_t index);
  void worker_loop(std::size_t index);

  PoolTask* take_own_slot(Worker& me) {
    if (me.next.load(std::memory_order_relaxed) == nullptr) return nullptr;
    return me.next.exchange(nullptr, std::memory_order_acquire);
  }
  PoolTask* find_task(std::size_t index);
  PoolTask* spin_for_task(std::size_t index);
  PoolTask* steal_aged_slot(std::size_t index, std::uint32_t rounds);
  bool sleep(std::size_t index, std::chrono::nanoseconds timeout);
  bool has_work() const;

  // After every spawn. Inline, because it is on every spawn and nearly always returns at
  // the first check: while nobody sleeps, one load of a line that stays in the spawner's
  // cache.
  void notify() {
    if (any_sleeper()) notify_sleeper();
  }
  void notify_sleeper();
  bool wake_sleeper();
  bool any_sleeper() const {
    if (sleepers[0].bits.load(std::memory_order_seq_cst) != 0) return true;
    for (std::size_t w = 1; w < sleeper_words; ++w) {
      if (sleepers[w].bits.load(std::memory_order_seq_cst) != 0) return true;
    }
    return false;
  }
  void searcher_found_task();

  void terminate() noexcept {
    terminated.store(true, std::memory_order_seq_cst);
    for (auto& worker : workers) worker->parker.unpark();
  }

  std::vector<std::unique_ptr<Worker>> workers;
  // Row i: thread i's sightings of every other thread's slot; only thread i touches its row.
  std::vector<SlotSighting> sightings;
  // One shared queue for every outside spawner: larger blocks and more spares than a
  // channel's, to take bursts of spawns from the resolution threads without the allocator.
  MpmcQueue<PoolTask*, 64, 8> injector;
  StartHandler start_handler;
  const std::chrono::nanoseconds park_timeout;
  const std::size_t sleeper_words;
  // Bit i of word i / 64: thread i sleeps, or is about to. Every spawn reads it: each word
  // on its own cache line, so no written neighbour of the heap (the shared queue's first
  // block was one) invalidates the spawners' copies.
  struct alignas(64) SleeperWord {
    std::atomic<std::uint64_t> bits{0};
  };
  std::unique_ptr<SleeperWord[]> sleepers;
  // Tasks handed to the pool by threads outside it (pool threads count their own).
  alignas(64) std::atomic<std::uint64_t> outside_spawned{0};
  alignas(64) std::atomic<bool> terminated{false};
  // Threads looking for work, plus threads woken and not yet looking.
  alignas(64) std::atomic<std::uint32_t> searching{0};
  alignas(64) std::atomic<std::size_t> live{0};
  // Threads inside `Parker::park` (or about to enter it): the tests' view of who sleeps.
  alignas(64) std::atomic<std::size_t> parked{0};
};

namespace {

struct Current {
  const ThreadPool::State* state = nullptr;
  Worker* worker = nullptr;
  std::size_t index = 0;
};
constinit thread_local Current t_current{};

}  // namespace

void ThreadPool::State::run(std::shared_ptr<State> self, std::size_t index) {
  self->worker_loop(index);
  t_current = Current{};
  self->live.fetch_sub(1, std::memory_order_release);
  // Dropping the last reference (here or in the handle) discards the tasks left queued.
  self.reset();
}

void ThreadPool::State::worker_loop(std::size_t index) {
  t_current = Current{this, workers[index].get(), index};
  if (start_handler) start_handler(index);
  bool is_searching = false;
  // After a park that ended by its safety time-out nothing was spawned: the thread parks
  // again without a spin phase. Re-spinning cost about 200 us of CPU per thread and time-out
  // (39 ms per idle second with 8 threads, bench_scheduler --shapes S6).
  bool spin = true;
  // Consecutive parks that timed out: each doubles the next one's time-out, up to
  // kMaxParkDoublings times (50 ms -> 800 ms by default), so an idle pool wakes about 10
  // times a second instead of 160 (8 threads), each wake-up 20-40 us of CPU on the build
  // host. The time-out is only a safety net: spawns wake sleepers.
  std::uint32_t idle_parks = 0;
  Worker& me = *workers[index];
  for (;;) {
    if (terminated.load(std::memory_order_acquire)) return;
    PoolTask* task = take_own_slot(me);
    if (task == nullptr) task = find_task(index);
    if (task == nullptr) {
      if (!is_searching) {
        is_searching = true;
        searching.fetch_add(1, std::memory_order_seq_cst);
        // Out of work: released blocks go back to their makers. Only batches half full or
        // more while the thread spins: a thief of a fan-out runs out of work after nearly
        // every task, and its batches of one or two blocks made the shared list a chain of
        // heads that the maker's next adoption walked, one line from another core each.
        flush_recycled_batches(kFlushWhileSearching);
      }
      task = spin ? spin_for_task(index) : nullptr;
      if (task == nullptr) {
        if (terminated.load(std::memory_order_acquire)) return;
        std::chrono::nanoseconds timeout = park_timeout;
        for (std::uint32_t i = 0; i < idle_parks && i < kMaxParkDoublings &&
                                  timeout <= std::chrono::nanoseconds::max() / 2;
             ++i) {
          timeout *= 2;
        }
        flush_recycled_batches();
        spin = sleep(index, timeout);  // returns counted as searching
        idle_parks = spin ? 0 : idle_parks + 1;
        continue;
      }
    }
    spin = true;
    idle_parks = 0;
    if (is_searching) {
      is_searching = false;
      searcher_found_task();
    }
    task->run();
    Worker::count(me.completed);
  }
}

PoolTask* ThreadPool::State::find_task(std::size_t index) {
  Worker& me = *workers[index];
  if (PoolTask* task = take_own_slot(me)) return task;
  if (PoolTask* task = me.deque.pop()) return task;
  if (PoolTask* task = me.fifo.steal_one()) return task;
  if (PoolTask* task = nullptr; injector.pop(task)) return task;
  const std::size_t n = workers.size();
  for (std::size_t k = 1; k < n; ++k) {
    Worker& victim = *workers[(index + k) % n];
    if (PoolTask* task = victim.fifo.steal_one()) return task;
    if (PoolTask* task = victim.deque.steal_one()) return task;
  }
  return nullptr;
}

PoolTask* ThreadPool::State::spin_for_task(std::size_t index) {
  for (std::uint32_t round = 0; round < kSpinRounds; ++round) {
    for (std::uint32_t i = 0; i < kPausesPerRound; ++i) parker::cpu_relax();
    if (terminated.load(std::memory_order_relaxed)) return nullptr;
    if (PoolTask* task = find_task(index)) return task;
    if (round % kSlotPollRounds != kSlotPollRounds - 1) continue;
    if (PoolTask* task = steal_aged_slot(index, kSlotPollRounds)) return task;
  }
  for (std::uint32_t round = 0; round < kYieldRounds; ++round) {
    ::sched_yield();
    if (terminated.load(std::memory_order_relaxed)) return nullptr;
    if (PoolTask* task = find_task(index)) return task;
    if (PoolTask* task = steal_aged_slot(index, 1)) return task;
  }
  return nullptr;
}

// Takes another thread's next task once it has sat in the slot for kSlotAgeRounds of this
// thread's rounds while that thread's deque was empty (a busy owner's deque is stolen from
// instead); `rounds` is the number of rounds since the previous look. A recycled task object
// seen again at the same address only restarts the count.
PoolTask* ThreadPool::State::steal_aged_slot(std::size_t index, std::uint32_t rounds) {
  const std::size_t n = workers.size();
  SlotSighting* row = &sightings[index * n];
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t v = (index + k) % n;
    Worker& victim = *workers[v];
    SlotSighting& seen = row[v];
    PoolTask* task = victim.next.load(std::memory_order_relaxed);
    if (task == nullptr || task != seen.task) {
      seen = SlotSighting{task, 0};
      continue;
    }
    seen.rounds += rounds;
    if (seen.rounds < kSlotAgeRounds || !victim.deque.empty()) continue;
    seen = SlotSighting{};
    if (victim.next.compare_exchange_strong(task, nullptr, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
      return task;
    }
  }
  return nullptr;
}

bool ThreadPool::State::has_work() const {
  if (!injector.empty()) return true;
  for (const auto& worker : workers) {
    if (worker->next.load(std::memory_order_seq_cst) != nullptr) return true;
    if (!worker->deque.empty() || !worker->fifo.empty()) return true;
  }
  return false;
}

// Entered counted as searching; leaves counted as searching exactly once, whether it was
// woken, timed out, or found work before it parked. Returns false when the park ended by its
// time-out and nobody woke the thread.
bool ThreadPool::State::sleep(std::size_t index, std::chrono::nanoseconds timeout) {
  std::atomic<std::uint64_t>& word = sleepers[index / 64].bits;
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  word.fetch_or(bit, std::memory_order_seq_cst);
  searching.fetch_sub(1, std::memory_order_seq_cst);
  bool timed_out = false;
  if (!terminated.load(std::memory_order_seq_cst) && !has_work()) {
    parked.fetch_add(1, std::memory_order_seq_cst);
    timed_out = !workers[index]->parker.park(timeout);
    parked.fetch_sub(1, std::memory_order_relaxed);
  }
  // A waker that cleared the bit has counted this thread already (and unparks it, perhaps
  // later: the stale token only makes one later park return early).
  if ((word.fetch_and(~bit, std::memory_order_seq_cst) & bit) != 0) {
    searching.fetch_add(1, std::memory_order_seq_cst);
    return !timed_out;
  }
  return true;
}

void ThreadPool::State::notify_sleeper() {
  for (;;) {
    // Sleeper bits change only when a thread falls asleep or is woken, so while every thread
    // is busy or spinning this check stays in the spawner's cache; `searching` changes with
    // every task a searcher finds.
    if (!any_sleeper()) return;
    if (searching.load(std::memory_order_seq_cst) != 0) return;
    std::uint32_t none = 0;
    if (!searching.compare_exchange_strong(none, 1, std::memory_order_seq_cst)) return;
    if (wake_sleeper()) return;
    // Nobody slept. While this call counted as searching, spawners skipped their wake-up;
    // a thread that went to sleep since the scan must not miss their tasks.
    if (searching.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    if (!any_sleeper() || !has_work()) return;
  }
}

bool ThreadPool::State::wake_sleeper() {
  for (std::size_t w = 0; w < sleeper_words; ++w) {
    std::uint64_t bits = sleepers[w].bits.load(std::memory_order_seq_cst);
    while (bits != 0) {
      const std::uint64_t bit = bits & (~bits + 1);
      if (sleepers[w].bits.compare_exchange_weak(bits, bits & ~bit, std::memory_order_seq_cst)) {
        workers[w * 64 + static_cast<std::size_t>(std::countr_zero(bit))]->parker.unpark();
        return true;
      }
    }
  }
  return false;
}

void ThreadPool::State::searcher_found_task() {
  // The last searcher hands the search on: spawners did not wake anybody while it searched.
  if (searching.fetch_sub(1, std::memory_order_seq_cst) == 1 && any_sleeper() && has_work()) {
    notify();
  }
}

std::expected<ThreadPool, std::string> ThreadPool::create(Options options) {
  if (options.threads == 0)
    return std::unexpected(std::string("a thread pool needs at least one thread"));
  auto state = std::make_shared<State>(options.threads, std::move(options.start_handler),
                                       options.park_timeout);
  state->live.store(options.threads, std::memory_order_relaxed);
  for (std::size_t i = 0; i < options.threads; ++i) {
    auto thread =
        thread::spawn(fmt::format("{}-{}", options.name_prefix, i), thread::kWorkerStackSize,
                      [state, i]() mutable { State::run(std::move(state), i); });
    if (!thread) {
      state->live.fetch_sub(options.threads - i, std::memory_order_release);
      state->terminate();
      return std::unexpected(std::move(thread.error()));
    }
    // Termination never waits for a thread: each one holds the state it needs.
    thread->detach();
  }
  return ThreadPool(std::move(state));
}

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
  if (this != &other) {
    terminate();
    state_ = std::move(other.state_);
  }
  return *this;
}

ThreadPool::~ThreadPool() { terminate(); }

void ThreadPool::spawn(PoolTask* task) {
  State& state = *state_;
  const Current& current = t_current;
  if (current.state == &state) {
    Worker& me = *current.worker;
    me.count_spawn();
    // The new task takes the slot; the one it displaces goes onto the deque, where it stays
    // the newest task the owner has queued.
    if (PoolTask* previous = me.next.exchange(task, std::memory_order_seq_cst)) {
      me.deque.push(previous);
    }
  } else {
    state.outside_spawned.fetch_add(1, std::memory_order_release);
    state.injector.push(task);
  }
  state.notify();
}

void ThreadPool::spawn_fifo(PoolTask* task) {
  State& state = *state_;
  const Current& current = t_current;
  if (current.state == &state) {
    current.worker->count_spawn();
    current.worker->fifo.push(task);
  } else {
    state.outside_spawned.fetch_add(1, std::memory_order_release);
    state.injector.push(task);
  }
  state.notify();
}

void ThreadPool::spawn_shared(PoolTask* task) {
  State& state = *state_;
  const Current& current = t_current;
  if (current.state == &state) {
    current.worker->count_spawn();
  } else {
    state.outside_spawned.fetch_add(1, std::memory_order_release);
  }
  state.injector.push(task);
  state.notify();
}

std::uint64_t ThreadPool::total_completed() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& worker : state_->workers) {
    sum += worker->completed.load(std::memory_order_acquire);
  }
  return sum;
}

std::uint64_t ThreadPool::total_spawned() const noexcept {
  std::uint64_t sum = state_->outside_spawned.load(std::memory_order_acquire);
  for (const auto& worker : state_->workers) sum += worker->spawned.load(std::memory_order_acquire);
  return sum;
}

void ThreadPool::spawn(Task task) { spawn(Recycler<FnTask>::make(std::move(task))); }

void ThreadPool::spawn_fifo(Task task) { spawn_fifo(Recycler<FnTask>::make(std::move(task))); }

std::size_t ThreadPool::num_threads() const noexcept { return state_->workers.size(); }

std::optional<std::size_t> ThreadPool::current_index() const noexcept {
  const Current& current = t_current;
  if (state_ == nullptr || current.state != state_.get()) return std::nullopt;
  return current.index;
}

void ThreadPool::terminate() noexcept {
  if (state_ != nullptr) state_->terminate();
}

std::size_t ThreadPool::parked_threads() const noexcept {
  return state_->parked.load(std::memory_order_seq_cst);
}

std::size_t ThreadPool::live_threads() const noexcept {
  return state_->live.load(std::memory_order_acquire);
}

}  // namespace korva::scheduler
