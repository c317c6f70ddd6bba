#include "scheduler/custom_scheduler/channels.hpp"

#include <bit>

namespace korva::custom_scheduler {

SleeperTable::SleeperTable(std::size_t workers)
    : size_(workers), sleepers_(std::make_unique<Sleeper[]>(workers == 0 ? 1 : workers)) {}

ChannelSet::ChannelSet(std::shared_ptr<SleeperTable> sleepers)
    : sleepers_(std::move(sleepers)),
      words_((sleepers_->size() + 63) / 64),
      waiting_(std::make_unique<WaitingWord[]>(words_ == 0 ? 1 : words_)) {}

void ChannelSet::send(std::size_t level, Job job) {
  levels_[level].push(std::move(job));
  wake_one();
}

void ChannelSet::register_sleeper(std::size_t worker) noexcept {
  waiting_[worker / 64].bits.fetch_or(std::uint64_t{1} << (worker % 64), std::memory_order_seq_cst);
}

void ChannelSet::unregister_sleeper(std::size_t worker) noexcept {
  waiting_[worker / 64].bits.fetch_and(~(std::uint64_t{1} << (worker % 64)),
                                       std::memory_order_relaxed);
}

void ChannelSet::wake_one() noexcept {
  for (std::size_t w = 0; w < words_; ++w) {
    std::uint64_t bits = waiting_[w].bits.load(std::memory_order_seq_cst);
    while (bits != 0) {
      const int bit = std::countr_zero(bits);
      bits &= bits - 1;
      if (sleepers_->try_wake(w * 64 + static_cast<std::size_t>(bit))) return;
    }
  }
}

void ChannelSet::wake_if_pending() noexcept {
  for (const auto& level : levels_) {
    if (!level.empty()) {
      wake_one();
      return;
    }
  }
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
