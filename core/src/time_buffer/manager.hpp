// The runtime's timing facade. With `--timing` the runtime builder creates one
// `TimeBufferManager` per run (shared by every runtime thread); workers report the duration
// of each node task, resolution threads the durations of their own steps, and slots are
// started and finished as streams come and go. One background thread, the timing controller,
// is the only thread that changes the timing store (time_buffer/buffer): every operation is
// a `TimingRequest` sent over one unbounded first-in-first-out channel
// (time_buffer/mpsc_channel), so a worker never takes a lock for timing. A finish waits for
// the controller's reply, which it sends only after applying every request that entered the
// channel before the finish. After the run the report operations read the store directly,
// under its one mutex, through `lock_buffer`.
//
// Broken state: a store operation that fails inside the controller (a slot number out of
// range, a finish without a start, stamps of two clock methods) reports the error on standard
// error, marks the store's lock broken and ends the controller alone; the rest of the process
// runs on. Every later send fails with a warning, a finish returns its error text, and
// `lock_buffer` reports "Failed to acquire lock on time buffer".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/parker.hpp"
#include "support/thread.hpp"
#include "time_buffer/buffer.hpp"
#include "time_buffer/critical_path.hpp"
#include "time_buffer/mpsc_channel.hpp"

namespace korva::time_buffer {

inline constexpr std::string_view kTarget = "korva_core::time_buffer::buffer";
// The target of the report operations' warnings about a broken lock.
inline constexpr std::string_view kManagerTarget = "korva_core::time_buffer";

inline constexpr std::string_view kSendFailed =
    "Failed to send request - controller may have shut down";
inline constexpr std::string_view kReceiveFailed = "Failed to receive response from controller";
inline constexpr std::string_view kLockBroken = "Failed to acquire lock on time buffer";

namespace detail {

// The one-shot reply of a finish exchange. Ordering: the controller writes `value` and then
// publishes it with a release store of `state`; the waiter reads `state` with acquire before
// it reads `value`. The controller unparks `waiter` after that store, and the parker's own
// ordering makes a waiter that slept see the store when it wakes.
struct ReplyState {
  static constexpr std::uint32_t kPending = 0;
  static constexpr std::uint32_t kAnswered = 1;
  static constexpr std::uint32_t kClosed = 2;

  std::atomic<std::uint32_t> state{kPending};
  std::optional<SlotStats> value;
  parker::Parker waiter;  // the finishing thread's, for this one exchange
};

struct SharedTimeBuffer {
  explicit SharedTimeBuffer(TimeBuffer b) : buffer(std::move(b)) {}

  std::mutex mutex;
  bool broken = false;  // guarded by `mutex`; set once, by the controller, as it fails
  TimeBuffer buffer;    // guarded by `mutex`
};

}  // namespace detail

// The sending end of a reply channel. Released unanswered (destroyed without `send`), it
// closes the channel: the waiting finish then gets "Failed to receive response from
// controller".
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState> state) noexcept
      : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();

  // Answers; a reply that nobody waits for any more is dropped without notice.
  void send(SlotStats stats) &&;
  // Answers without a record (the finish that wants none).
  void send_done() &&;

 private:
  void finish(std::uint32_t outcome) noexcept;
  std::shared_ptr<detail::ReplyState> state_;
};

// The owned copy of a task name inside a request. Names up to kInlineBytes long (graph
// node names and the runtime's step names are far shorter) are kept in the request itself,
// so sending a task time allocates nothing; longer names take one allocation.
class TaskName {
 public:
  static constexpr std::size_t kInlineBytes = 28;

  // Names are cut at 4 GiB, which no task name approaches.
  explicit TaskName(std::string_view name);
  TaskName(TaskName&& other) noexcept;
  TaskName& operator=(TaskName&& other) noexcept;
  TaskName(const TaskName&) = delete;
  TaskName& operator=(const TaskName&) = delete;
  ~TaskName();

  std::string_view view() const noexcept { return {heap_ != nullptr ? heap_ : inline_, size_}; }

 private:
  char* heap_ = nullptr;  // null: the name is in inline_
  std::uint32_t size_ = 0;
  char inline_[kInlineBytes];
};

struct AddTaskTime {
  std::uint64_t slot = 0;
  std::uint64_t worker = 0;
  Duration duration{};
  TaskName task_name;
};

struct StartSlot {
  std::uint64_t slot = 0;
  TimeStamp stamp;
};

struct FinishSlot {
  std::uint64_t slot = 0;
  TimeStamp stamp;
  ReplySender reply;
  bool want_stats = true;  // false: the reply carries no copy of the record
};

struct Shutdown {};

using TimingRequest = std::variant<AddTaskTime, StartSlot, FinishSlot, Shutdown>;

// The store held under its lock, for the report operations. The controller applies nothing
// while one exists.
class LockedTimeBuffer {
 public:
  const TimeBuffer& operator*() const noexcept { return shared_->buffer; }
  const TimeBuffer* operator->() const noexcept { return &shared_->buffer; }

 private:
  friend class AsyncTimeBuffer;
  LockedTimeBuffer(std::shared_ptr<detail::SharedTimeBuffer> shared,
                   std::unique_lock<std::mutex> lock) noexcept
      : shared_(std::move(shared)), lock_(std::move(lock)) {}

  std::shared_ptr<detail::SharedTimeBuffer> shared_;  // declared first: outlives the lock
  std::unique_lock<std::mutex> lock_;
};

// The asynchronous side: the request channel's sending end, the shared store and the
// controller thread.
class AsyncTimeBuffer {
 public:
  // Starts the controller over `buffer`: an unnamed thread with a 2 MiB stack that first
  // restores the process's start-up CPU set. Fatal error "failed to spawn thread: <reason>"
  // when it cannot be started.
  explicit AsyncTimeBuffer(TimeBuffer buffer);
  AsyncTimeBuffer(AsyncTimeBuffer&&) noexcept = default;
  AsyncTimeBuffer& operator=(AsyncTimeBuffer&&) = delete;
  // Shuts down unless `shutdown` already ran.
  ~AsyncTimeBuffer();

  // Sends and returns at once; a failed send (the controller is gone) logs a WARN event.
  void add_task_time_async(std::uint64_t slot, std::string_view task_name, std::uint64_t worker,
                           Duration duration) const;
  void start_slot_processing_async(std::uint64_t slot, TimeStamp stamp) const;
  // Sends and waits, with no time-out, for the reply.
  std::expected<SlotStats, std::string> finish_slot_processing_async(std::uint64_t slot,
                                                                     TimeStamp stamp) const;
  // The same wait and errors; the reply carries no record.
  std::expected<void, std::string> finish_slot_async(std::uint64_t slot, TimeStamp stamp) const;

  // Sends `Shutdown` (failure: WARN "failed to send shutdown request"), joins the controller
  // (one that ended by a fatal error: WARN "controller thread panicked during shutdown") and
  // releases the sending end and the store. Requests queued before `Shutdown` are applied
  // first. Later calls do nothing.
  void shutdown();

  std::expected<LockedTimeBuffer, std::string> lock() const;

  // Requests the channel has accepted so far.
  std::uint64_t requests_sent() const noexcept;

 private:
  std::shared_ptr<MpscChannel<TimingRequest>> channel_;
  std::shared_ptr<detail::SharedTimeBuffer> shared_;
  std::optional<thread::Thread> handle_;
};

class TimeBufferManager {
 public:
  // The one constructor: builds the store (`TimeBuffer` of total_slots slots, the last
  // system_threads of them the resolution threads') and starts the controller.
  static TimeBufferManager new_async(std::uint64_t total_slots, std::uint64_t system_threads,
                                     bool use_rdtsc);

  TimeBufferManager(TimeBufferManager&& other) noexcept;
  TimeBufferManager& operator=(TimeBufferManager&&) = delete;
  // Shuts the controller down and joins it.
  ~TimeBufferManager();

  // Hot path: copies the name into the request and sends it. No lock, no clock reading, no
  // formatting, and no allocation unless the name is longer than TaskName::kInlineBytes (then
  // one). Never waits.
  void add_task_time(std::uint64_t slot, std::string_view task_name, std::uint64_t worker,
                     Duration duration) const;
  // Takes the start stamp now, on the calling thread, and sends it. Never waits.
  void start_slot_processing(std::uint64_t slot) const;
  // Takes the end stamp now and waits for the controller to close the slot's stream. Errors:
  // "Failed to send request - controller may have shut down", "Failed to receive response
  // from controller". Logs nothing.
  std::expected<SlotStats, std::string> finish_slot_processing(std::uint64_t slot) const;
  // The finish for callers that discard the record: same stamp, wait and errors, but the
  // controller copies none of the stream's task entries back.
  std::expected<void, std::string> finish_slot(std::uint64_t slot) const;

  bool use_rdtsc() const noexcept { return use_rdtsc_; }
  TimingMethod method() const noexcept { return timing_method(use_rdtsc_); }

  // For the report operations: the store under its lock, or "Failed to acquire lock on time
  // buffer" when the controller broke it.
  std::expected<LockedTimeBuffer, std::string> lock_buffer() const;

  // The statistics text (time_buffer/stats_text), built and written on the calling thread
  // under the store's lock. A broken lock writes nothing and logs WARN "failed to print stats"
  // (target kManagerTarget, `error`); a file that cannot be written is a fatal error.
  void print_stats(std::string_view file_name, const std::string& path,
                   std::uint64_t exclude_streams) const;

  // The JSON performance report (time_buffer/report), built and written on the calling
  // thread under the store's lock; `worker_cores` is the scheduler's set of worker cores,
  // when known. A broken lock writes nothing and logs WARN "failed to write JSON report"
  // (target kManagerTarget, `error`); every other outcome is the report's own log event.
  void write_json_report(
      const critical_path::GraphEdges& graph_edges, const std::string& path,
      std::uint64_t exclude_streams,
      const std::optional<std::vector<std::uint64_t>>& worker_cores = std::nullopt) const;

  std::uint64_t requests_sent() const noexcept;

 private:
  TimeBufferManager(AsyncTimeBuffer async_buffer, bool use_rdtsc);

  std::optional<AsyncTimeBuffer> async_buffer_;
  bool use_rdtsc_;
};

}  // namespace korva::time_buffer
