// The custom scheduler's channels. Every worker group owns a `ChannelSet`: three unbounded
// multi-producer, multi-consumer channels of `Job`, one per priority level (0 high, 1 normal,
// 2 low), plus the register of the workers that serve the set and are about to sleep. Any
// thread sends (resolution threads, workers resolving successors); the set's workers receive.
// Sending never blocks; it wakes one sleeping worker of that set when none of the set's
// workers is searching, so a job sent to an idle worker runs at once, and a send while a
// worker spins costs no futex call.
//
// Each channel is a `scheduler::MpmcQueue<Job, 32, 8, kChannelBackoffSteps>` (its header states the
// queue's memory ordering): the job is constructed in place in its slot and run there, so a typed
// job costs no allocation and a boxed task is moved once, and it never reports empty while a
// completed send is queued, so a worker that finds nothing may safely sleep.
//
// `pokes_` (relaxed loads and stores) only shortens the spinning workers' spin-wait hints; no
// wake-up depends on it.
//
// Sleep protocol (`ChannelSet::searching_`, `ChannelSet::waiting_`,
// `SleeperTable::Sleeper::asleep`), every access sequentially consistent unless stated:
//   - A worker that finds nothing counts itself in `searching_` of every set it serves while
//     it spins. A sender pushes (sequentially consistent CAS on the tail), then reads
//     `searching_`, and only when it is 0 reads `waiting_` and, when a bit is set, wakes a
//     sleeper.
//   - A searcher about to sleep stores `asleep` = kAsleep, sets its bit in `waiting_` of each
//     set it serves, then leaves `searching_`, then tries every channel once more and sleeps
//     only when all are empty. In the single total order either the sender saw the count
//     (the searcher's re-check comes later and sees the job), or it saw 0 after the bit was
//     set (and wakes), or the re-check sees the job: no wake-up is lost. A worker that does
//     not search (after a timed-out park) registers and re-checks the same way.
//   - A waker counts the sleeper in `searching_` first, then claims it by a compare-and-swap
//     of `asleep` from kAsleep to its set's claim (acquire-release), and unparks it only when
//     the claim succeeds; the woken worker reads the claim (exchange, acquire-release) and
//     knows in which set it is counted. A failed claim is undone; the waker whose undo leaves
//     the count at 0 re-reads the bits and the levels and tries again while a job is queued,
//     because senders skipped their wake-ups while its count stood. Bits are cleared only by
//     their worker; a stale bit costs a sender one load.
//   - A searcher that takes a job and was the last one searching in a set wakes a sleeper of
//     that set when a level still holds a job: senders skipped their wake-ups while it
//     searched. This covers a claimed worker that took an older job instead of the sender's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "scheduler/custom_scheduler/task.hpp"
#include "scheduler/mpmc_queue.hpp"
#include "support/parker.hpp"

namespace korva::custom_scheduler {

// The recorded part of a boxed spawn's meta: present exactly when the task is to be recorded.
struct BoxedMeta {
  std::uint64_t slot = 0;
  std::uint64_t index = 0;
  std::uint16_t node_id = 0;

  friend bool operator==(const BoxedMeta&, const BoxedMeta&) = default;
};

// A boxed job: its id, its record meta, and the owned task.
struct BoxedJob {
  std::uint64_t job_id = 0;
  std::optional<BoxedMeta> meta;
  BoxedTask task;
};

// What every channel carries: a typed node task (`NodeTaskDesc`, run by the node executor) or
// a boxed job (run directly). Whoever holds a job owns it; a boxed job dropped unrun releases
// its task unrun.
using Job = std::variant<NodeTaskDesc, BoxedJob>;

static_assert(std::is_nothrow_move_constructible_v<Job>);

// Longest back-off of a worker after a lost race on a channel: 2^10 pauses (about 27 us).
// Eight workers that all send to and take from the global set's level-1 channel (64 diamonds
// 1 -> 8 -> 1 in flight) pass its tail and head lines around with nearly every item, and a
// line takes 125-590 ns to move between two of them on the build host. With the queue's
// default of 64 pauses (1.7 us), a push lost the tail's race 0.2-1.9 times and the workers ran
// 3.7-5.2 M tasks/s (medians of 20-40 measurements); with 1,024, a worker that keeps losing
// stands aside until the index has been quiet for its wait, the others keep the lines, a push
// loses 0.02-0.14 times, and the same shape runs 7.1-10.2 M tasks/s, spread 3-15 (S4 of
// bench_scheduler --shapes, alone). Senders that are no workers do not back off at all.
inline constexpr std::uint32_t kChannelBackoffSteps = 10;

// Number of priority levels; a priority byte above the last level is served as the last.
inline constexpr std::size_t kLevels = 3;

inline constexpr std::size_t level_of(std::uint8_t priority) noexcept {
  return priority < kLevels ? priority : kLevels - 1;
}

// One wake token per worker, indexed by worker index; shared by every channel set.
class SleeperTable {
 public:
  // `asleep` word values: awake, asleep and unclaimed, or claimed by a sender of the global
  // set or of a group's set (the set that counted the worker as searching for it).
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAsleep = 1;
  static constexpr std::uint32_t kClaimedByGlobal = 2;
  static constexpr std::uint32_t kClaimedByGroup = 3;

  explicit SleeperTable(std::size_t workers);

  std::size_t size() const noexcept { return size_; }
  parker::Parker& parker(std::size_t worker) noexcept { return sleepers_[worker].parker; }

  // Worker side: mark the worker as going to sleep (before registering in its sets).
  void mark_asleep(std::size_t worker) noexcept {
    sleepers_[worker].asleep.store(kAsleep, std::memory_order_seq_cst);
  }
  // Worker side: back awake. Returns kAsleep when nobody claimed the wake-up, else the claim.
  std::uint32_t take_claim(std::size_t worker) noexcept {
    return sleepers_[worker].asleep.exchange(kAwake, std::memory_order_acq_rel);
  }
  // The worker's `asleep` word as it stands (test hooks and diagnostics).
  std::uint32_t claimed_by(std::size_t worker) const noexcept {
    return sleepers_[worker].asleep.load(std::memory_order_seq_cst);
  }
  // Worker side: back awake. Returns whether a sender had already claimed the wake-up.
  bool mark_awake(std::size_t worker) noexcept { return take_claim(worker) != kAsleep; }
  // Sender side: claims `worker` with `claim` and wakes it when it was asleep and nobody
  // claimed it yet.
  bool try_wake(std::size_t worker, std::uint32_t claim) noexcept {
    Sleeper& s = sleepers_[worker];
    std::uint32_t asleep = s.asleep.load(std::memory_order_relaxed);
    if (asleep != kAsleep) return false;
    if (!s.asleep.compare_exchange_strong(asleep, claim, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
      return false;
    }
    s.parker.unpark();
    return true;
  }

 private:
  struct Sleeper {
    std::atomic<std::uint32_t> asleep{kAwake};
    parker::Parker parker;  // own cache line
  };
  std::size_t size_;
  std::unique_ptr<Sleeper[]> sleepers_;
};

// The three levels of one worker group, and who of its workers search or may be asleep.
class ChannelSet {
 public:
  // `sleepers` holds every worker of the scheduler; any of them may register here. `global`:
  // this is the global set (it tags the claims of its senders).
  explicit ChannelSet(std::shared_ptr<SleeperTable> sleepers, bool global = false);
  ChannelSet(const ChannelSet&) = delete;
  ChannelSet& operator=(const ChannelSet&) = delete;

  // Queues `job` at `level` (below kLevels); wakes one registered sleeping worker only when
  // no worker of the set is searching.
  void send(std::size_t level, Job&& job) {
    send_with(level, [&job]() noexcept { return std::move(job); });
  }
  // `send` of the job that `make()` returns, built in its channel slot: a spawn's task is moved
  // once, from the caller into the slot.
  // `poke`: cut the spinning workers' spin-wait hints short (see `pokes`). `worker`: the sender
  // is a worker of this scheduler; any other sender (a resolution thread) retries a lost race
  // at once instead of backing off, so busy workers never keep it standing aside.
  template <class Make>
  void send_with(std::size_t level, Make&& make, bool poke = true, bool worker = false) {
    levels_[level].emplace_with(make, worker);
    if (searching_.load(std::memory_order_seq_cst) == 0) {
      wake_one();
    } else if (poke) {
      // Only with a searcher to hurry: busy senders do not pass the line around.
      pokes_.store(pokes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }
  // Changes with every send that asks searchers to look at once; a spinning worker watches it
  // during its spin-wait hint. Only a hint: no wake-up depends on it, so senders race on it
  // with plain stores (any change will do).
  std::uint32_t pokes() const noexcept { return pokes_.load(std::memory_order_relaxed); }

  // Moves the oldest job of `level` into `out`, without waiting; false when there is none.
  bool try_recv(std::size_t level, Job& out) { return levels_[level].pop(out); }
  // Takes the oldest job of `level` without waiting and calls `use(job)` on it in its slot;
  // the job is released when `use` returns. False when there is none.
  template <class Use>
  bool try_take(std::size_t level, Use&& use) {
    return levels_[level].pop_with(use);
  }

  bool empty(std::size_t level) const noexcept { return levels_[level].empty(); }
  bool any_queued() const noexcept;

  // Worker side of the sleep protocol (see the top of this file).
  void register_sleeper(std::size_t worker) noexcept;
  void unregister_sleeper(std::size_t worker) noexcept;
  void begin_search() noexcept { searching_.fetch_add(1, std::memory_order_seq_cst); }
  // True for the last searcher.
  bool end_search() noexcept { return searching_.fetch_sub(1, std::memory_order_seq_cst) == 1; }
  std::uint32_t searching() const noexcept { return searching_.load(std::memory_order_seq_cst); }
  // The claim a sender of this set leaves in a sleeper it wakes.
  std::uint32_t claim() const noexcept { return claim_; }
  // Wakes one registered sleeper when a level still holds a job: for the last searcher that
  // took a job (senders skipped their wake-ups while it searched), and for a worker that a
  // sender claimed but that took an older job instead of parking.
  void wake_if_pending() noexcept;

  // Takes every queued job out and releases it unrun; returns how many there were.
  std::size_t drain() noexcept;

 private:
  void wake_one() noexcept;
  bool any_waiting() const noexcept;

  // Eight spare blocks, not four, allocated with the set: a job runs in its slot, so a worker
  // preempted inside a job keeps that block from being recycled while the channel moves on
  // through new ones. Back-off after a lost race up to 1,024 pauses (about 27 us), not 64:
  // see `kChannelBackoffSteps`.
  scheduler::MpmcQueue<Job, 32, 8, kChannelBackoffSteps> levels_[kLevels];
  std::shared_ptr<SleeperTable> sleepers_;
  std::size_t words_;
  std::uint32_t claim_;
  // Workers of this set that spin looking for a job, plus sleepers claimed and not yet
  // looking. Senders read it on every send; it changes only when a search starts or ends.
  alignas(64) std::atomic<std::uint32_t> searching_{0};
  // Written only by sends that poke; read by spinners on every pause: its own cache line.
  alignas(64) std::atomic<std::uint32_t> pokes_{0};
  // Bit w of word w / 64: worker w serves this set and is (about to be) asleep. Every send
  // that finds no searcher reads it: each word on its own cache line, away from the queues'
  // written blocks.
  struct alignas(64) WaitingWord {
    std::atomic<std::uint64_t> bits{0};
  };
  std::unique_ptr<WaitingWord[]> waiting_;
};

}  // namespace korva::custom_scheduler
