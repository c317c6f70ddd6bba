// The task recorder behind `--record`: every recording thread sends its task records
// through its own channel, a background collector thread drains all channels into a store
// grouped by slot, and `write_to_csv` writes that store as the scheduler record CSV after
// the run. One recorder is shared (std::shared_ptr) by the front end, the scheduler and the
// runtime.
//
// Channels. Channel i is a set of single-producer lanes: every `RecordSender` owns one lane
// of its channel (a copy of a sender is a new lane of the same channel), so two threads that
// map to the same channel never share a lane. A lane is an unbounded queue of fixed blocks
// of records; the collector hands drained blocks back to the lane's producer, so in steady
// state a send is a copy into the tail block plus one release store: no lock, no waiting,
// no allocation. Records within a lane arrive in the order they were sent.
//
// Use on a recording thread:
//   recorder->attach_current_thread(core - system_core_start);  // nothing when out of range
//   ...
//   async_recorder::send_record(Record{slot, job_id, start_ns, end_ns, worker, node, index});
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korva::async_recorder {

inline constexpr std::string_view kTarget = "korva_core::async_recorder";

// One task record: the columns of the scheduler record CSV, in order.
struct Record {
  std::uint64_t slot = 0;
  std::uint64_t job_id = 0;
  unsigned __int128 start_ns = 0;  // since the run's start instant
  unsigned __int128 end_ns = 0;
  std::uint64_t worker = 0;  // the sending thread's WORKER_ID
  std::uint16_t task_id = 0;
  std::uint64_t index = 0;

  friend bool operator==(const Record&, const Record&) = default;
};

namespace detail {
class Lane;
struct Shared;
}  // namespace detail

// The sending end of one record channel. Not for concurrent use by two threads (give each
// thread its own copy); sending never blocks and never fails for lack of room. Records sent
// after the collector has ended are dropped.
class RecordSender {
 public:
  RecordSender(const RecordSender& other);
  RecordSender& operator=(const RecordSender& other);
  RecordSender(RecordSender&&) noexcept = default;
  RecordSender& operator=(RecordSender&&) noexcept = default;
  ~RecordSender();

  void send(const Record& record) noexcept;

 private:
  friend class AsyncRecorder;
  friend void set_worker_recorder(RecordSender sender);
  RecordSender(std::shared_ptr<detail::Shared> shared, std::size_t channel);
  // `shared_` keeps the channel list alive for copies; the channels hold lanes, never
  // senders, so there is no ownership cycle.
  std::shared_ptr<detail::Shared> shared_;
  std::size_t channel_ = 0;
  std::shared_ptr<detail::Lane> lane_;
};

class AsyncRecorder {
 public:
  // Creates `num_channels` channels and starts the (unnamed) collector thread, which drains
  // every channel every 100 microseconds; `interval_ms` is kept but does not set that
  // period. A collector that cannot be started is the fatal error "failed to spawn thread:
  // ...".
  static std::shared_ptr<AsyncRecorder> create(std::uint64_t num_channels,
                                               std::uint64_t interval_ms);

  // Stops the collector and joins it, unless `write_to_csv` already did.
  ~AsyncRecorder();
  AsyncRecorder(const AsyncRecorder&) = delete;
  AsyncRecorder& operator=(const AsyncRecorder&) = delete;

  std::uint64_t num_channels() const noexcept;
  std::uint64_t interval_ms() const noexcept { return interval_ms_; }

  // A new sender on channel `channel`, or nothing when `channel` is not below the channel
  // count.
  std::optional<RecordSender> sender(std::uint64_t channel) const;

  // Installs a sender of channel `channel` as the calling thread's record channel
  // (`set_worker_recorder`). A channel index not below the channel count installs nothing
  // and is not an error. Returns whether a sender was installed.
  bool attach_current_thread(std::uint64_t channel) const;

  // Stops the collector, waits for its final drain, takes the records and writes them to
  // `path` as "slot,job_id,start_ns,end_ns,worker,task_id,index" lines, grouped by slot.
  // No records: no file (DEBUG "no records collected" / "no records to write"). The error is
  // the operating system's text of a failed create, write or close; the records are gone
  // either way, and a later call finds none.
  std::expected<void, std::string> write_to_csv(const std::string& path);

 private:
  AsyncRecorder(std::shared_ptr<detail::Shared> shared, std::uint64_t interval_ms);
  void stop_and_join() noexcept;

  std::shared_ptr<detail::Shared> shared_;
  std::uint64_t interval_ms_;
};

// Puts `sender` into the calling thread's record slot (`WORKER_RECORDER`), releasing the one
// that was there. The slot is released when the thread ends.
void set_worker_recorder(RecordSender sender);

// Empties the calling thread's record slot.
void clear_worker_recorder() noexcept;

// True when the calling thread has a record channel.
bool has_worker_recorder() noexcept;

// Sends `record` through the calling thread's record channel; does nothing without one.
// The only way records enter the recorder.
void send_record(const Record& record) noexcept;

}  // namespace korva::async_recorder
