#include "scheduler/custom_scheduler/channels.hpp"

#include <bit>

namespace korva::custom_scheduler {

SleeperTable::SleeperTable(std::size_t workers)
    : size_(workers), sleepers_(std::make_unique<Sleeper[]>(workers == 0 ? 1 : workers)) {}

ChannelSet::ChannelSet(std::shared_ptr<SleeperTable> sleepers, bool global)
    : sleepers_(std::move(sleepers)),
      words_((sleepers_->size() + 63) / 64),
      claim_(global ? SleeperTable::kClaimedByGlobal : SleeperTable::kClaimedByGroup),
      waiting_(std::make_unique<WaitingWord[]>(words_ == 0 ? 1 : words_)) {
  // Spare blocks up front: a queue fills its spares only as blocks come back, so a level that
  // sees little traffic (the give-back level, a group's own set) still reached the allocator
  // after thousands of streams of a whole run.
  for (auto& level : levels_) level.fill_spares();
}

void ChannelSet::send(std::size_t level, Job&& job) {
  levels_[level].emplace(std::move(job));
  if (searching_.load(std::memory_order_seq_cst) == 0) wake_one();
}

bool ChannelSet::any_queued() const noexcept {
  for (const auto& level : levels_) {
    if (!level.empty()) return true;
  }
  return false;
}

bool ChannelSet::any_waiting() const noexcept {
  for (std::size_t w = 0; w < words_; ++w) {
    if (waiting_[w].bits.load(std::memory_order_seq_cst) != 0) return true;
  }
  return false;
}

void ChannelSet::register_sleeper(std::size_t worker) noexcept {
  waiting_[worker / 64].bits.fetch_or(std::uint64_t{1} << (worker % 64), std::memory_order_seq_cst);
}

void ChannelSet::unregister_sleeper(std::size_t worker) noexcept {
  waiting_[worker / 64].bits.fetch_and(~(std::uint64_t{1} << (worker % 64)),
                                       std::memory_order_relaxed);
}

void ChannelSet::wake_one() noexcept {
  for (;;) {
    // The sleeper woken counts as searching from here on: senders that follow skip their
    // wake-up until it has looked.
    searching_.fetch_add(1, std::memory_order_seq_cst);
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t bits = waiting_[w].bits.load(std::memory_order_seq_cst);
      while (bits != 0) {
        const int bit = std::countr_zero(bits);
        bits &= bits - 1;
        if (sleepers_->try_wake(w * 64 + static_cast<std::size_t>(bit), claim_)) return;
      }
    }
    // Nobody to claim. While this call counted, senders skipped their wake-up; a worker that
    // registered since the scan must not miss their jobs.
    if (searching_.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    if (!any_waiting() || !any_queued()) return;
  }
}

void ChannelSet::wake_if_pending() noexcept {
  if (any_queued()) wake_one();
}

std::size_t ChannelSet::drain() noexcept {
  std::size_t dropped = 0;
  Job job;
  for (auto& level : levels_) {
    while (level.pop(job)) {
      job = Job();  // releases a boxed task unrun
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace korva::custom_scheduler
