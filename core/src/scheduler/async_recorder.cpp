#include "scheduler/async_recorder.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scheduler/core_alloc.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/thread.hpp"

namespace korva::async_recorder {

using RecordMap = std::unordered_map<std::uint64_t, std::vector<Record>>;

namespace detail {

// One producer's unbounded queue of records, drained by the collector.
//
// Memory ordering:
// - `published_` counts the records the producer has written. The producer (sole writer)
//   stores it with release after writing the record and, when it starts a new block, after
//   linking that block through `Block::next`; the collector loads it with acquire, so every
//   record below the count, and every link it needs to reach them, is visible to it.
// - `Block::next` of a block in the queue is stored (release) by the producer before the
//   first record of the next block is published; the collector reads it (acquire) only
//   after the count shows a record beyond the full block.
// - `recycled_` is a stack of drained blocks: the collector pushes with a release CAS, the
//   producer takes the whole stack with an acquire exchange. The producer is the only one
//   that removes, and it removes everything at once, so there is no ABA.
// - `closed_` is set (release) once by the collector when it ends; the producer reads it
//   relaxed before every send: a record that races with the close is lost either way, and
//   after it no memory grows for records nobody will drain.
class Lane {
 public:
  static constexpr std::size_t kBlockRecords = 512;  // 40 KiB per block

  Lane() : tail_(new Block), head_(tail_) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    free_chain(head_);
    free_chain(spare_);
    free_chain(recycled_.load(std::memory_order_acquire));
  }

  // Producer side.
  void send(const Record& record) noexcept {
    if (closed_.load(std::memory_order_relaxed)) return;
    if (tail_pos_ == kBlockRecords) {
      Block* block = take_block();
      if (block == nullptr) return;  // out of memory: the record is lost, the run goes on
      tail_->next.store(block, std::memory_order_release);
      tail_ = block;
      tail_pos_ = 0;
    }
    tail_->records[tail_pos_++] = record;
    ++sent_;
    published_.store(sent_, std::memory_order_release);
  }

  // Collector side: moves every published record into `map`; returns how many.
  std::uint64_t drain(RecordMap& map) {
    const std::uint64_t available = published_.load(std::memory_order_acquire);
    std::uint64_t moved = 0;
    std::uint64_t cached_slot = 0;
    std::vector<Record>* cached = nullptr;
    while (consumed_ < available) {
      if (head_pos_ == kBlockRecords) {
        Block* next = head_->next.load(std::memory_order_acquire);
        recycle(head_);
        head_ = next;
        head_pos_ = 0;
      }
      std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(kBlockRecords - head_pos_, available - consumed_));
      for (std::size_t i = 0; i < n; ++i) {
        const Record& record = head_->records[head_pos_ + i];
        if (cached == nullptr || cached_slot != record.slot) {
          cached = &map[record.slot];
          cached_slot = record.slot;
        }
        cached->push_back(record);
      }
      head_pos_ += n;
      consumed_ += n;
      moved += n;
    }
    return moved;
  }

  void close() noexcept { closed_.store(true, std::memory_order_release); }

 private:
  struct Block {
    Record records[kBlockRecords];
    std::atomic<Block*> next{nullptr};
  };

  static void free_chain(Block* block) noexcept {
    while (block != nullptr) {
      Block* next = block->next.load(std::memory_order_relaxed);
      delete block;
      block = next;
    }
  }

  Block* take_block() noexcept {
    if (spare_ == nullptr) spare_ = recycled_.exchange(nullptr, std::memory_order_acquire);
    Block* block = spare_;
    if (block != nullptr) {
      spare_ = block->next.load(std::memory_order_relaxed);
      block->next.store(nullptr, std::memory_order_relaxed);
      return block;
    }
    return new (std::nothrow) Block;
  }

  void recycle(Block* block) noexcept {
    Block* top = recycled_.load(std::memory_order_relaxed);
    do {
      block->next.store(top, std::memory_order_relaxed);
    } while (!recycled_.compare_exchange_weak(top, block, std::memory_order_release,
                                              std::memory_order_relaxed));
  }

  // Producer-only.
  alignas(64) Block* tail_;
  std::size_t tail_pos_ = 0;
  std::uint64_t sent_ = 0;
  Block* spare_ = nullptr;
  std::atomic<bool> closed_{false};
  // Shared.
  alignas(64) std::atomic<std::uint64_t> published_{0};
  alignas(64) std::atomic<Block*> recycled_{nullptr};
  // Collector-only.
  alignas(64) Block* head_;
  std::size_t head_pos_ = 0;
  std::uint64_t consumed_ = 0;
};

// One channel: the lanes of all its senders. The mutex guards only the lane list, taken when
// a sender is made and once per channel per drain pass, never by a send.
class Channel {
 public:
  std::shared_ptr<Lane> open_lane() {
    auto lane = std::make_shared<Lane>();
    std::lock_guard lock(mutex_);
    if (closed_) lane->close();
    lanes_.push_back(lane);
    return lane;
  }

  std::uint64_t drain(RecordMap& map) {
    std::lock_guard lock(mutex_);
    std::uint64_t moved = 0;
    for (const auto& lane : lanes_) moved += lane->drain(map);
    return moved;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& lane : lanes_) lane->close();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Lane>> lanes_;
  bool closed_ = false;
};

// What the recorder and its collector thread share.
//
// `stop` is written (release) by `write_to_csv` and by the release of the recorder, and
// read (acquire) by the collector before every pass. `store` is the collector's published
// map, guarded by `store_mutex`; `collector` is guarded by `collector_mutex`, so a
// concurrent write and release join the thread once.
struct Shared {
  std::vector<Channel> channels;
  std::atomic<bool> stop{false};
  std::mutex store_mutex;
  std::optional<RecordMap> store;
  std::mutex collector_mutex;
  std::optional<thread::Thread> collector;

  explicit Shared(std::size_t n) : channels(n) {}
};

}  // namespace detail

namespace {

constexpr long kCollectPeriodNs = 100'000;  // 100 us between drain passes

// Drains every channel, in index order, each until it is empty.
std::uint64_t collect_all_records(std::vector<detail::Channel>& channels, RecordMap& map) {
  std::uint64_t moved = 0;
  for (detail::Channel& channel : channels) moved += channel.drain(map);
  return moved;
}

void collector_main(const std::shared_ptr<detail::Shared>& shared) {
  // Inherited from the creating thread, which may be pinned to a single core.
  core_alloc::restore_startup_affinity();
  RecordMap map;
  while (!shared->stop.load(std::memory_order_acquire)) {
    collect_all_records(shared->channels, map);
    timespec period{0, kCollectPeriodNs};
    ::nanosleep(&period, nullptr);
  }
  collect_all_records(shared->channels, map);
  for (detail::Channel& channel : shared->channels) channel.close();
  std::lock_guard lock(shared->store_mutex);
  shared->store = std::move(map);
}

// The calling thread's record channel. `t_lane` is what a send reads: constant-initialised,
// so the hot path is a TLS load and a null check. `t_slot` owns the lane and clears
// `t_lane` when the thread ends.
constinit thread_local detail::Lane* t_lane = nullptr;

struct WorkerRecorderSlot {
  std::optional<RecordSender> sender;
  ~WorkerRecorderSlot() { t_lane = nullptr; }
};
thread_local WorkerRecorderSlot WORKER_RECORDER;

// Buffered writes to a file descriptor, with the errno text of the first failure.
class CsvFile {
 public:
  static constexpr std::size_t kBufferBytes = 8 * 1024;

  explicit CsvFile(int fd) : fd_(fd) {}
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;
  ~CsvFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  fmt::memory_buffer& buffer() { return buffer_; }

  std::expected<void, std::string> write_if_full() {
    if (buffer_.size() < kBufferBytes) return {};
    return write_out();
  }

  std::expected<void, std::string> finish() {
    if (auto written = write_out(); !written) return written;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error_text());
    return {};
  }

 private:
  std::expected<void, std::string> write_out() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error_text());
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
  }

  int fd_;
  fmt::memory_buffer buffer_;
};

std::expected<std::uint64_t, std::string> write_records(const std::string& path,
                                                        const RecordMap& map) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error_text());
  CsvFile file(fd);
  auto out = std::back_inserter(file.buffer());
  fmt::format_to(out, "slot,job_id,start_ns,end_ns,worker,task_id,index\n");
  std::uint64_t lines = 0;
  for (const auto& [slot, records] : map) {
    for (const Record& r : records) {
      fmt::format_to(out, "{},{},{},{},{},{},{}\n", r.slot, r.job_id, r.start_ns, r.end_ns,
                     r.worker, r.task_id, r.index);
      ++lines;
      if (auto written = file.write_if_full(); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
  }
  if (auto finished = file.finish(); !finished) return std::unexpected(finished.error());
  return lines;
}

}  // namespace

RecordSender::RecordSender(std::shared_ptr<detail::Shared> shared, std::size_t channel)
    : shared_(std::move(shared)),
      channel_(channel),
      lane_(shared_->channels[channel_].open_lane()) {}

RecordSender::~RecordSender() = default;

void RecordSender::send(const Record& record) noexcept {
  if (lane_) lane_->send(record);
}

std::shared_ptr<AsyncRecorder> AsyncRecorder::create(std::uint64_t num_channels,
                                                     std::uint64_t interval_ms) {
  auto shared = std::make_shared<detail::Shared>(static_cast<std::size_t>(num_channels));
  auto collector =
      thread::spawn("", thread::kRuntimeStackSize, [shared] { collector_main(shared); });
  if (!collector) fatal("failed to spawn thread: {}", collector.error());
  shared->collector.emplace(std::move(*collector));
  return std::shared_ptr<AsyncRecorder>(new AsyncRecorder(std::move(shared), interval_ms));
}

AsyncRecorder::AsyncRecorder(std::shared_ptr<detail::Shared> shared, std::uint64_t interval_ms)
    : shared_(std::move(shared)), interval_ms_(interval_ms) {}

AsyncRecorder::~AsyncRecorder() { stop_and_join(); }

void AsyncRecorder::stop_and_join() noexcept {
  shared_->stop.store(true, std::memory_order_release);
  std::lock_guard lock(shared_->collector_mutex);
  if (shared_->collector) {
    shared_->collector->join();
    shared_->collector.reset();
  }
}

std::uint64_t AsyncRecorder::num_channels() const noexcept { return shared_->channels.size(); }

std::optional<RecordSender> AsyncRecorder::sender(std::uint64_t channel) const {
  if (channel >= shared_->channels.size()) return std::nullopt;
  return RecordSender(shared_, static_cast<std::size_t>(channel));
}

bool AsyncRecorder::attach_current_thread(std::uint64_t channel) const {
  std::optional<RecordSender> made = sender(channel);
  if (!made) return false;
  set_worker_recorder(std::move(*made));
  return true;
}

std::expected<void, std::string> AsyncRecorder::write_to_csv(const std::string& path) {
  // Joining (rather than waiting a fixed time) guarantees the final drain is published.
  stop_and_join();
  std::optional<RecordMap> taken;
  {
    std::lock_guard lock(shared_->store_mutex);
    taken.swap(shared_->store);
  }
  if (!taken) {
    log::debug(kTarget, "no records collected");
    return {};
  }
  bool any = false;
  for (const auto& [slot, records] : *taken) any = any || !records.empty();
  if (!any) {
    log::debug(kTarget, "no records to write");
    return {};
  }
  auto lines = write_records(path, *taken);
  if (!lines) return std::unexpected(std::move(lines.error()));
  log::info(kTarget, {{"total_written", *lines}, {"path", path}}, "records written");
  return {};
}

RecordSender::RecordSender(const RecordSender& other)
    : shared_(other.shared_), channel_(other.channel_) {
  // A copy gets a lane of its own on the same channel, so each lane keeps one producer.
  if (shared_) lane_ = shared_->channels[channel_].open_lane();
}

RecordSender& RecordSender::operator=(const RecordSender& other) {
  if (this != &other) *this = RecordSender(other);
  return *this;
}

void set_worker_recorder(RecordSender sender) {
  WORKER_RECORDER.sender.emplace(std::move(sender));
  t_lane = WORKER_RECORDER.sender->lane_.get();
}

void clear_worker_recorder() noexcept {
  t_lane = nullptr;
  WORKER_RECORDER.sender.reset();
}

bool has_worker_recorder() noexcept { return t_lane != nullptr; }

void send_record(const Record& record) noexcept {
  if (detail::Lane* lane = t_lane) lane->send(record);
}

}  // namespace korva::async_recorder
