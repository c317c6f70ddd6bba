#include "time_buffer/manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "scheduler/core_alloc.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/parker.hpp"
#include "time_buffer/report.hpp"
#include "time_buffer/stats_text.hpp"

namespace korva::time_buffer {
namespace {

using Channel = MpscChannel<TimingRequest>;

// A request fills 72 of a cell's 80 bytes; a larger one would spill every other cell onto a
// further cache line, which the controller then misses on.
static_assert(sizeof(TimingRequest) <= 72);

// The finishing thread is pinned and blocks the recycling of its slot while it waits, so it
// spins briefly before it sleeps: a reply normally comes within a few microseconds. 1024
// pauses are about 27 us on the build host. The controller always unparks the waiter, so the
// time-out only bounds a lost wake-up.
constexpr parker::WaitBudget kReplyWait{1024, 16, std::chrono::milliseconds(100)};

void warn_send_failed() {
  log::warn(kTarget, "failed to send timing request - controller may have shut down");
}

void apply(TimeBuffer& buffer, TimingRequest& request) {
  if (auto* add = std::get_if<AddTaskTime>(&request)) {
    buffer.add_task_time(add->slot, add->task_name.view(), add->worker, add->duration);
  } else if (auto* start = std::get_if<StartSlot>(&request)) {
    buffer.start_slot_processing_with_time(start->slot, start->stamp);
  } else if (auto* finish = std::get_if<FinishSlot>(&request)) {
    if (!finish->want_stats) {
      buffer.close_slot_with_time(finish->slot, finish->stamp);
      std::move(finish->reply).send_done();
      return;
    }
    SlotStats stats = buffer.finish_slot_processing_with_time(finish->slot, finish->stamp);
    std::move(finish->reply).send(std::move(stats));
  }
}

// The controller: applies requests in channel order, one at a time under the store's lock,
// each where it lies in the channel. A fatal error of the store ends it alone: the report
// goes to standard error, the lock is marked broken and the channel closed while the failing
// request still exists, so a caller that sees its finish fail also sees every later send
// refused; then every queued request is discarded (their reply channels close unanswered).
void run_controller(Channel& channel, detail::SharedTimeBuffer& shared) {
  core_alloc::restore_startup_affinity();
  bool stop = false;
  while (!stop && channel.recv_with([&](TimingRequest& request) {
    if (std::holds_alternative<Shutdown>(request)) {
      stop = true;
      return;
    }
    std::lock_guard lock(shared.mutex);
    if (shared.broken) return;
    try {
      apply(shared.buffer, request);
    } catch (const FatalError& error) {
      report_fatal(error.what());
      shared.broken = true;
      channel.close();
      stop = true;
    }
  })) {
  }
  channel.close();
  while (channel.try_recv_with([](TimingRequest&) {})) {
  }
}

}  // namespace

// --- TaskName -----------------------------------------------------------------------------

TaskName::TaskName(std::string_view name)
    : size_(static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), UINT32_MAX))) {
  char* target = inline_;
  if (size_ > kInlineBytes) target = heap_ = new char[size_];
  std::memcpy(target, name.data(), size_);
}

TaskName::TaskName(TaskName&& other) noexcept
    : heap_(std::exchange(other.heap_, nullptr)), size_(std::exchange(other.size_, 0)) {
  if (heap_ == nullptr) std::memcpy(inline_, other.inline_, size_);
}

TaskName& TaskName::operator=(TaskName&& other) noexcept {
  if (this != &other) {
    delete[] heap_;
    heap_ = std::exchange(other.heap_, nullptr);
    size_ = std::exchange(other.size_, 0);
    if (heap_ == nullptr) std::memcpy(inline_, other.inline_, size_);
  }
  return *this;
}

TaskName::~TaskName() { delete[] heap_; }

// --- ReplySender --------------------------------------------------------------------------

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    finish(detail::ReplyState::kClosed);
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplySender::~ReplySender() { finish(detail::ReplyState::kClosed); }

void ReplySender::send(SlotStats stats) && {
  if (!state_) return;
  state_->value.emplace(std::move(stats));
  finish(detail::ReplyState::kAnswered);
}

void ReplySender::send_done() && { finish(detail::ReplyState::kAnswered); }

void ReplySender::finish(std::uint32_t outcome) noexcept {
  if (!state_) return;
  // The reference is kept until after the unpark, so the parker outlives it.
  state_->state.store(outcome, std::memory_order_release);
  state_->waiter.unpark();
  state_.reset();
}

namespace {

// Waits for the one reply: true when answered, false when the channel closed unanswered.
bool wait_answered(detail::ReplyState& reply) {
  using State = detail::ReplyState;
  std::uint32_t state = State::kPending;
  parker::wait_until(reply.waiter, kReplyWait, [&] {
    state = reply.state.load(std::memory_order_acquire);
    return state != State::kPending;
  });
  return state != State::kClosed;
}

std::optional<SlotStats> wait_for_reply(detail::ReplyState& reply) {
  if (!wait_answered(reply)) return std::nullopt;
  return std::move(reply.value);
}

}  // namespace

// --- AsyncTimeBuffer ----------------------------------------------------------------------

AsyncTimeBuffer::AsyncTimeBuffer(TimeBuffer buffer)
    : channel_(std::make_shared<Channel>()),
      shared_(std::make_shared<detail::SharedTimeBuffer>(std::move(buffer))) {
  auto spawned = thread::spawn("", thread::kRuntimeStackSize,
                               [channel = channel_, shared = shared_]() mutable {
                                 run_controller(*channel, *shared);
                                 // The controller's references go with the thread: the last request
                                 // is done with.
                                 channel.reset();
                                 shared.reset();
                               });
  if (!spawned) fatal("failed to spawn thread: {}", spawned.error());
  handle_.emplace(std::move(*spawned));
}

AsyncTimeBuffer::~AsyncTimeBuffer() { shutdown(); }

void AsyncTimeBuffer::add_task_time_async(std::uint64_t slot, std::string_view task_name,
                                          std::uint64_t worker, Duration duration) const {
  if (!channel_ || !channel_->send(TimingRequest(std::in_place_type<AddTaskTime>, slot, worker,
                                                 duration, TaskName(task_name)),
                                   false)) {
    warn_send_failed();
  }
}

void AsyncTimeBuffer::start_slot_processing_async(std::uint64_t slot, TimeStamp stamp) const {
  if (!channel_ ||
      !channel_->send(TimingRequest(std::in_place_type<StartSlot>, slot, stamp), false)) {
    warn_send_failed();
  }
}

std::expected<SlotStats, std::string> AsyncTimeBuffer::finish_slot_processing_async(
    std::uint64_t slot, TimeStamp stamp) const {
  auto reply = std::make_shared<detail::ReplyState>();
  // A waking send reads the channel after its request is published; the answer may let the
  // owner drop the manager meanwhile, so this call keeps its own reference.
  const std::shared_ptr<Channel> channel = channel_;
  if (!channel ||
      !channel->send(TimingRequest(std::in_place_type<FinishSlot>, slot, stamp, ReplySender(reply)),
                     true)) {
    // The request was not queued: its reply sender went with it.
    return std::unexpected(std::string(kSendFailed));
  }
  std::optional<SlotStats> stats = wait_for_reply(*reply);
  if (!stats) return std::unexpected(std::string(kReceiveFailed));
  return std::move(*stats);
}

std::expected<void, std::string> AsyncTimeBuffer::finish_slot_async(std::uint64_t slot,
                                                                    TimeStamp stamp) const {
  auto reply = std::make_shared<detail::ReplyState>();
  const std::shared_ptr<Channel> channel = channel_;
  if (!channel || !channel->send(TimingRequest(std::in_place_type<FinishSlot>, slot, stamp,
                                               ReplySender(reply), false),
                                 true)) {
    return std::unexpected(std::string(kSendFailed));
  }
  if (!wait_answered(*reply)) return std::unexpected(std::string(kReceiveFailed));
  return {};
}

void AsyncTimeBuffer::shutdown() {
  if (!channel_) return;
  if (!channel_->send(TimingRequest(std::in_place_type<Shutdown>), true)) {
    log::warn(kTarget, "failed to send shutdown request");
  }
  if (handle_ && handle_->joinable()) {
    handle_->join();
    bool failed = false;
    {
      std::lock_guard lock(shared_->mutex);
      failed = shared_->broken;
    }
    if (failed) log::warn(kTarget, "controller thread panicked during shutdown");
  }
  handle_.reset();
  channel_.reset();
  shared_.reset();
}

std::expected<LockedTimeBuffer, std::string> AsyncTimeBuffer::lock() const {
  if (!shared_) return std::unexpected(std::string(kLockBroken));
  std::unique_lock lock(shared_->mutex);
  if (shared_->broken) return std::unexpected(std::string(kLockBroken));
  return LockedTimeBuffer(shared_, std::move(lock));
}

std::uint64_t AsyncTimeBuffer::requests_sent() const noexcept {
  return channel_ ? channel_->sent() : 0;
}

// --- TimeBufferManager --------------------------------------------------------------------

TimeBufferManager TimeBufferManager::new_async(std::uint64_t total_slots,
                                               std::uint64_t system_threads, bool use_rdtsc) {
  return TimeBufferManager(AsyncTimeBuffer(TimeBuffer(total_slots, system_threads, use_rdtsc)),
                           use_rdtsc);
}

TimeBufferManager::TimeBufferManager(AsyncTimeBuffer async_buffer, bool use_rdtsc)
    : use_rdtsc_(use_rdtsc) {
  async_buffer_.emplace(std::move(async_buffer));
}

TimeBufferManager::TimeBufferManager(TimeBufferManager&& other) noexcept
    : use_rdtsc_(other.use_rdtsc_) {
  if (other.async_buffer_) {
    async_buffer_.emplace(std::move(*other.async_buffer_));
    other.async_buffer_.reset();
  }
}

TimeBufferManager::~TimeBufferManager() {
  if (async_buffer_) {
    AsyncTimeBuffer async_buffer = std::move(*async_buffer_);
    async_buffer_.reset();
    async_buffer.shutdown();
  }
}

void TimeBufferManager::add_task_time(std::uint64_t slot, std::string_view task_name,
                                      std::uint64_t worker, Duration duration) const {
  if (!async_buffer_) {
    warn_send_failed();
    return;
  }
  async_buffer_->add_task_time_async(slot, task_name, worker, duration);
}

void TimeBufferManager::start_slot_processing(std::uint64_t slot) const {
  const TimeStamp stamp = TimeStamp::now(method());
  if (!async_buffer_) {
    warn_send_failed();
    return;
  }
  async_buffer_->start_slot_processing_async(slot, stamp);
}

std::expected<SlotStats, std::string> TimeBufferManager::finish_slot_processing(
    std::uint64_t slot) const {
  const TimeStamp stamp = TimeStamp::now(method());
  if (!async_buffer_) return std::unexpected(std::string(kSendFailed));
  return async_buffer_->finish_slot_processing_async(slot, stamp);
}

std::expected<void, std::string> TimeBufferManager::finish_slot(std::uint64_t slot) const {
  const TimeStamp stamp = TimeStamp::now(method());
  if (!async_buffer_) return std::unexpected(std::string(kSendFailed));
  return async_buffer_->finish_slot_async(slot, stamp);
}

std::expected<LockedTimeBuffer, std::string> TimeBufferManager::lock_buffer() const {
  if (!async_buffer_) return std::unexpected(std::string(kLockBroken));
  return async_buffer_->lock();
}

void TimeBufferManager::print_stats(std::string_view file_name, const std::string& path,
                                    std::uint64_t exclude_streams) const {
  auto locked = lock_buffer();
  if (!locked) {
    log::warn(kManagerTarget, {{"error", locked.error()}}, "failed to print stats");
    return;
  }
  stats_text::print_stats(**locked, file_name, path, exclude_streams);
}

void TimeBufferManager::write_json_report(
    const critical_path::GraphEdges& graph_edges, const std::string& path,
    std::uint64_t exclude_streams,
    const std::optional<std::vector<std::uint64_t>>& worker_cores) const {
  auto locked = lock_buffer();
  if (!locked) {
    log::warn(kManagerTarget, {{"error", locked.error()}}, "failed to write JSON report");
    return;
  }
  report::write_json_report(**locked, graph_edges, path, exclude_streams, worker_cores);
}

std::uint64_t TimeBufferManager::requests_sent() const noexcept {
  return async_buffer_ ? async_buffer_->requests_sent() : 0;
}

}  // namespace korva::time_buffer
