#include "scheduler/pool_scheduler.hpp"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "scheduler/worker_ids.hpp"
#include "scheduler/worker_prep.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::scheduler {

struct PoolScheduler::Shared {
  explicit Shared(clock::TimePoint start) : start_time(start) {}

  alignas(64) std::atomic<std::uint64_t> next_job_id{0};
  alignas(64) const clock::TimePoint start_time;
};

namespace {

// The timed wrapper around one boxed node task: the one heap object per task, recycled.
// It points at the scheduler's shared block without owning it: the pool keeps the block
// alive (`keep_alive`) until its last thread has ended, and a task is only ever run or
// dropped by the pool.
class TimedTask final : public PoolTask {
 public:
  // Takes the task by reference: a by-value parameter cost one more move of the closure and
  // one more destruction of the moved-from shell (two indirect calls) per spawn.
  TimedTask(task::BoxedNodeTask&& task, PoolScheduler::Shared* shared, std::uint64_t job_id,
            const TaskMeta& meta, bool has_recorder)
      : task_(std::move(task)),
        shared_(shared),
        job_id_(job_id),
        slot_(meta.slot),
        index_(meta.index),
        node_id_(meta.node_id),
        write_record_(has_recorder && meta.record) {}

  void run() override {
    // The two clock readings feed only the record: without one they are unobservable, and
    // at 30 ns each they were most of the pool's fixed work per task.
    if (write_record_) {
      const std::uint64_t worker = worker_ids::WORKER_ID;
      const clock::TimePoint start_time = shared_->start_time;
      const unsigned __int128 start_ns = nanos_since(start_time, clock::Monotonic::now());
      task_();
      const unsigned __int128 end_ns = nanos_since(start_time, clock::Monotonic::now());
      task_ = nullptr;  // the task is consumed by its call: release what it holds now
      async_recorder::send_record(
          async_recorder::Record{slot_, job_id_, start_ns, end_ns, worker, node_id_, index_});
    } else {
      task_();  // consumed: the release below destroys it
    }
    Recycler<TimedTask>::release(this);  // the pool counts the task as completed
  }

  void discard() noexcept override { Recycler<TimedTask>::release(this); }

 private:
  task::BoxedNodeTask task_;
  PoolScheduler::Shared* shared_;
  std::uint64_t job_id_;
  std::uint64_t slot_;
  std::uint64_t index_;
  std::uint16_t node_id_;
  bool write_record_;
};

}  // namespace

unsigned __int128 nanos_since(clock::TimePoint start, clock::TimePoint now) noexcept {
  if (now <= start) return 0;
  return static_cast<unsigned __int128>((now - start).count());
}

StartedPool create_threadpool(std::uint64_t core_offset, std::uint64_t workers,
                              std::uint64_t receiver_threads, std::uint64_t system_threads,
                              std::shared_ptr<async_recorder::AsyncRecorder> recorder,
                              std::shared_ptr<const void> keep_alive) {
  const core_alloc::CoreAllocation alloc =
      core_alloc::allocate_cores(core_offset, system_threads, receiver_threads, workers);
  std::vector<std::uint64_t> worker_cores;
  worker_cores.reserve(alloc.worker_threads);
  for (std::uint64_t i = 0; i < alloc.worker_threads; ++i) {
    worker_cores.push_back(alloc.core_ids.at(alloc.worker_core_start + i));
  }

  core_alloc::log_allocation(kSchedulerTarget, "core allocation", alloc);
  for (std::size_t i = 0; i < worker_cores.size(); ++i) {
    log::debug(kSchedulerTarget,
               {{"worker", static_cast<std::uint64_t>(i)}, {"core", worker_cores[i]}},
               "worker core assignment");
  }

  const std::uint64_t system_core_start = alloc.system_core_start;
  auto start_handler = [worker_cores = std::move(worker_cores), system_core_start, recorder,
                        keep_alive = std::move(keep_alive)](std::size_t index) {
    if (index >= worker_cores.size()) {
      fatal("worker index {} has no worker core ({} worker cores)", index, worker_cores.size());
    }
    const std::uint64_t core = worker_cores[index];
    (void)core_alloc::pin_to_core(core);  // an unpinned worker still runs correctly
    worker_ids::set_worker_id(core);
    worker_ids::set_worker_index(index);
    Recycler<TimedTask>::prepare_thread();
    worker_prep::run();
    // Channels below the first worker's belong to the resolution and receiver threads.
    if (recorder != nullptr && core >= system_core_start) {
      recorder->attach_current_thread(core - system_core_start);
    }
  };

  ThreadPool::Options options;
  options.threads = static_cast<std::size_t>(alloc.worker_threads);
  options.name_prefix = "pool";
  options.start_handler = std::move(start_handler);
  auto pool = ThreadPool::create(std::move(options));
  if (!pool) fatal("failed to build thread pool: {}", pool.error());

  return StartedPool{PoolLayout{alloc.main_core, alloc.system_core_start, alloc.system_threads,
                                alloc.receiver_core_start, alloc.receiver_threads,
                                alloc.worker_core_start, core_alloc::worker_cores(alloc)},
                     std::make_shared<ThreadPool>(std::move(*pool))};
}

PoolScheduler::PoolScheduler(SchedulerKind kind, std::uint64_t core_offset, std::uint64_t workers,
                             bool record, std::shared_ptr<async_recorder::AsyncRecorder> recorder,
                             clock::TimePoint start_time, std::uint64_t system_threads,
                             std::uint64_t receiver_threads)
    : kind_(kind) {
  if (!record) {
    recorder.reset();
  } else if (recorder == nullptr) {
    recorder =
        async_recorder::AsyncRecorder::create(workers + system_threads + receiver_threads, 100);
  }
  recorder_ = std::move(recorder);

  shared_ = std::make_shared<Shared>(start_time);
  StartedPool started =
      create_threadpool(core_offset, workers, receiver_threads, system_threads, recorder_, shared_);
  pool_ = std::move(started.pool);
  main_core_ = started.layout.main_core;
  system_core_start_ = started.layout.system_core_start;
  system_threads_ = started.layout.system_threads;
  receiver_core_start_ = started.layout.receiver_core_start;
  receiver_threads_ = started.layout.receiver_threads;
  worker_cores_ = std::move(started.layout.worker_cores);
}

PoolScheduler::~PoolScheduler() {
  if (pool_ != nullptr) pool_->terminate();
}

// A job id is seen only in a task record: without a recorder no task writes one, and the
// sequentially consistent fetch-and-add on the one counter that every spawning thread writes
// is skipped (the pool counts the spawns for `total_spawned`, each thread on its own line).
inline std::uint64_t PoolScheduler::take_job_id() noexcept {
  return recorder_ != nullptr ? shared_->next_job_id.fetch_add(1, std::memory_order_seq_cst) : 0;
}

void PoolScheduler::spawn_task_with_meta(std::optional<TaskMeta> meta, task::BoxedNodeTask task) {
  const std::uint64_t job_id = take_job_id();
  TimedTask* timed = Recycler<TimedTask>::make(std::move(task), shared_.get(), job_id,
                                               meta.value_or(TaskMeta{}), recorder_ != nullptr);
  if (kind_ == SchedulerKind::Fifo) {
    pool_->spawn_fifo(timed);
  } else {
    pool_->spawn(timed);
  }
}

void PoolScheduler::spawn_task_behind(std::optional<TaskMeta> meta, task::BoxedNodeTask task) {
  const std::uint64_t job_id = take_job_id();
  pool_->spawn_shared(Recycler<TimedTask>::make(std::move(task), shared_.get(), job_id,
                                                meta.value_or(TaskMeta{}), recorder_ != nullptr));
}

std::uint64_t PoolScheduler::num_workers() const noexcept { return pool_->num_threads(); }

std::uint64_t PoolScheduler::total_spawned() const noexcept {
  if (recorder_ != nullptr) return shared_->next_job_id.load(std::memory_order_seq_cst);
  return pool_->total_spawned();
}

std::uint64_t PoolScheduler::total_completed() const noexcept { return pool_->total_completed(); }

// The pool's own counts, also with a recorder: its job ids leave out tasks that reach the pool
// by other paths. Completions are read first (acquire); see `SchedulerImpl::idle`.
bool PoolScheduler::idle() const noexcept {
  const std::uint64_t completed = pool_->total_completed();
  return pool_->total_spawned() == completed;
}

clock::TimePoint PoolScheduler::start_time() const noexcept { return shared_->start_time; }

}  // namespace korva::scheduler
