#include "scheduler/custom_scheduler/custom_scheduler.hpp"

#include <pthread.h>

#include <utility>

#include "support/log.hpp"

namespace korva::custom_scheduler {

CustomScheduler::CustomScheduler(std::shared_ptr<SharedWorkerState> shared,
                                 std::vector<WorkerGroup> worker_groups,
                                 std::optional<scheduler::WorkerAffinityConfig> affinity,
                                 const core_alloc::CoreAllocation& allocation)
    : shared_(std::move(shared)),
      worker_groups_(std::move(worker_groups)),
      affinity_(std::move(affinity)),
      main_core_(allocation.main_core),
      system_core_start_(allocation.system_core_start),
      system_threads_(allocation.system_threads),
      receiver_core_start_(allocation.receiver_core_start),
      receiver_threads_(allocation.receiver_threads),
      num_workers_(allocation.worker_threads),
      worker_cores_(core_alloc::worker_cores(allocation)) {}

CustomScheduler& CustomScheduler::operator=(CustomScheduler&& other) noexcept {
  if (this != &other) {
    shutdown();
    shared_ = std::move(other.shared_);
    worker_groups_ = std::move(other.worker_groups_);
    affinity_ = std::move(other.affinity_);
    main_core_ = other.main_core_;
    system_core_start_ = other.system_core_start_;
    system_threads_ = other.system_threads_;
    receiver_core_start_ = other.receiver_core_start_;
    receiver_threads_ = other.receiver_threads_;
    num_workers_ = other.num_workers_;
    worker_cores_ = std::move(other.worker_cores_);
  }
  return *this;
}

CustomScheduler::~CustomScheduler() {
  shutdown();
  // With the workers joined this is the last reference: the channels, any queued jobs, the
  // recorder handle and the executor go now, before the groups and the configuration.
  shared_.reset();
}

template <class Make>
void CustomScheduler::send(ChannelSet& set, std::uint8_t priority, Make&& make) const {
  // A job's first spawn into its worker's sets is most likely that worker's own next job (a
  // chain's successor): spinners are not hurried to it. Any other spawn pokes them.
  set.send_with(level_of(priority), make, !shared_->first_spawn_of_callers_job(set),
                shared_->caller_is_worker());
  if (shared_->spawn_closed()) [[unlikely]] {
    // Shut down: nobody will run it. Take it back (with anything else that slipped in) so
    // its task is released now, not when the scheduler goes. A released task may hold the
    // last reference to the runtime and so to this scheduler: the set lives on in `keep`
    // until the drain is over, and nothing of `this` is touched once it has begun.
    const std::shared_ptr<SharedWorkerState> keep = shared_;
    set.drain();
  }
}

void CustomScheduler::spawn_node(std::uint64_t group, std::uint8_t priority,
                                 NodeTaskDesc task) const {
  task.job_id = shared_->take_job_id();
  send(shared_->channel_for(group), priority,
       [&task]() noexcept { return Job(std::in_place_type<NodeTaskDesc>, task); });
}

void CustomScheduler::spawn_with_meta_priority(std::uint8_t priority,
                                               std::optional<scheduler::TaskMeta> meta,
                                               BoxedTask task) const {
  spawn_boxed(0, priority, meta, std::move(task));
}

void CustomScheduler::spawn_with_meta_in_group(std::uint64_t group, std::uint8_t priority,
                                               std::optional<scheduler::TaskMeta> meta,
                                               BoxedTask task) const {
  spawn_boxed(group, priority, meta, std::move(task));
}

void CustomScheduler::spawn_boxed(std::uint64_t group, std::uint8_t priority,
                                  const std::optional<scheduler::TaskMeta>& meta,
                                  BoxedTask&& task) const {
  const std::uint64_t job_id = shared_->take_job_id();
  std::optional<BoxedMeta> kept;
  if (meta.has_value() && meta->record) kept = BoxedMeta{meta->slot, meta->index, meta->node_id};
  send(shared_->channel_for(group), priority,
       [&]() noexcept { return Job(std::in_place_type<BoxedJob>, job_id, kept, std::move(task)); });
}

void CustomScheduler::set_node_executor(NodeExecutor executor) const {
  if (!shared_->install_executor(std::move(executor))) {
    log::warn(kTarget, "node executor already installed; ignoring");
  }
}

void CustomScheduler::write_record(const std::string& path) const {
  const auto& recorder = shared_->recorder();
  if (recorder == nullptr) return;
  if (auto written = recorder->write_to_csv(path); !written) {
    log::warn(kTarget, {{"error", written.error()}}, "failed to write scheduler records");
  }
}

void CustomScheduler::shutdown() {
  if (shared_ == nullptr || !shared_->request_shutdown()) return;
  shared_->wake_all();
  const pthread_t self = ::pthread_self();
  for (WorkerGroup& group : worker_groups_) {
    std::vector<thread::Thread> handles = std::exchange(group.handles, {});
    for (thread::Thread& handle : handles) {
      // The last holder of the runtime may drop it inside a job; that worker leaves its loop
      // after the job, on its own.
      if (::pthread_equal(handle.native_handle(), self)) {
        handle.detach();
      } else {
        handle.join();
      }
    }
  }
  shared_->drain_all();
}

}  // namespace korva::custom_scheduler
