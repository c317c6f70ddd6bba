// The custom scheduler's channels. Every worker group owns a `ChannelSet`: three unbounded
// multi-producer, multi-consumer channels of `Job`, one per priority level (0 high, 1 normal,
// 2 low), plus the register of the workers that serve the set and are about to sleep. Any
// thread sends (resolution threads, workers resolving successors); the set's workers receive.
// Sending never blocks and wakes one sleeping worker of that set, so a job sent to an idle
// worker runs at once.
//
// Each channel is a `scheduler::MpmcQueue<Job>` (its header states the queue's memory
// ordering): the job is constructed in place in its slot, so a typed job costs no allocation,
// and it never reports empty while a completed send is queued, so a worker that finds nothing
// may safely sleep.
//
// Sleep protocol (`ChannelSet::waiting_`, `SleeperTable::Sleeper::asleep`):
//   - A worker about to sleep stores `asleep` = 1 and sets its bit in the `waiting_` word of
//     each set it serves (sequentially consistent), then tries every channel once more and
//     sleeps only when all are empty. A sender pushes (sequentially consistent CAS on the
//     tail), then reads `waiting_` (sequentially consistent). In the single total order either
//     the sender sees the bit or the worker's re-check sees the job: no wake-up is lost.
//   - The sender claims a registered worker by exchanging its `asleep` for 0 (acquire-release)
//     and unparks it only when it read 1, so two senders never spend their wake-up on one
//     worker while another of the set sleeps. Bits are cleared only by their worker; a stale
//     bit costs a sender one exchange.
//   - A claimed worker whose last try found a job (one queued before the sender's) runs that
//     one; the sender's job could then wait behind it while another worker sleeps. So a worker
//     that finds itself claimed (its `asleep` exchange reads 0, acquire: it sees the sender's
//     push) after taking a job wakes one more sleeper of each set that still holds a job.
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

// Number of priority levels; a priority byte above the last level is served as the last.
inline constexpr std::size_t kLevels = 3;

inline constexpr std::size_t level_of(std::uint8_t priority) noexcept {
  return priority < kLevels ? priority : kLevels - 1;
}

// One wake token per worker, indexed by worker index; shared by every channel set.
class SleeperTable {
 public:
  explicit SleeperTable(std::size_t workers);

  std::size_t size() const noexcept { return size_; }
  parker::Parker& parker(std::size_t worker) noexcept { return sleepers_[worker].parker; }

  // Worker side: mark the worker as going to sleep (before registering in its sets).
  void mark_asleep(std::size_t worker) noexcept {
    sleepers_[worker].asleep.store(1, std::memory_order_seq_cst);
  }
  // Worker side: back awake. Returns whether a sender had already claimed the wake-up.
  bool mark_awake(std::size_t worker) noexcept {
    return sleepers_[worker].asleep.exchange(0, std::memory_order_acq_rel) == 0;
  }
  // Sender side: wakes `worker` when it was asleep and nobody claimed it yet.
  bool try_wake(std::size_t worker) noexcept {
    Sleeper& s = sleepers_[worker];
    if (s.asleep.load(std::memory_order_relaxed) == 0) return false;
    if (s.asleep.exchange(0, std::memory_order_acq_rel) == 0) return false;
    s.parker.unpark();
    return true;
  }

 private:
  struct Sleeper {
    std::atomic<std::uint32_t> asleep{0};
    parker::Parker parker;  // own cache line
  };
  std::size_t size_;
  std::unique_ptr<Sleeper[]> sleepers_;
};

// The three levels of one worker group, and who of its workers may be asleep.
class ChannelSet {
 public:
  // `sleepers` holds every worker of the scheduler; any of them may register here.
  explicit ChannelSet(std::shared_ptr<SleeperTable> sleepers);
  ChannelSet(const ChannelSet&) = delete;
  ChannelSet& operator=(const ChannelSet&) = delete;

  // Queues `job` at `level` (below kLevels) and wakes one registered sleeping worker.
  void send(std::size_t level, Job job);

  // Moves the oldest job of `level` into `out`, without waiting; false when there is none.
  bool try_recv(std::size_t level, Job& out) { return levels_[level].pop(out); }

  bool empty(std::size_t level) const noexcept { return levels_[level].empty(); }

  // Worker side of the sleep protocol (see the top of this file).
  void register_sleeper(std::size_t worker) noexcept;
  void unregister_sleeper(std::size_t worker) noexcept;
  // Wakes one registered sleeper when a level still holds a job: for a worker that a sender
  // claimed but that took an older job instead of parking.
  void wake_if_pending() noexcept;

  // Takes every queued job out and releases it unrun; returns how many there were.
  std::size_t drain() noexcept;

 private:
  void wake_one() noexcept;

  scheduler::MpmcQueue<Job> levels_[kLevels];
  std::shared_ptr<SleeperTable> sleepers_;
  std::size_t words_;
  // Bit w of word w / 64: worker w serves this set and is (about to be) asleep. Every send
  // reads it: each word on its own cache line, away from the queues' written blocks.
  struct alignas(64) WaitingWord {
    std::atomic<std::uint64_t> bits{0};
  };
  std::unique_ptr<WaitingWord[]> waiting_;
};

}  // namespace korva::custom_scheduler
