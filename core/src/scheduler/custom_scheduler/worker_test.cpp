/*
 * Checks what a worker thread looks like from inside a job, using schedulers that have a single
 * worker. One test makes the job fail in a child process and reads the child's exit status and
 * error text. The other has the job copy the thread's identity into promises, which the test
 * thread compares with the scheduler's core layout.
 */
#include "scheduler/custom_scheduler/worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "support/fatal.hpp"
#include "support/process_test_util.hpp"

namespace korva::custom_scheduler {
namespace {

using namespace std::chrono_literals;

// One group of one worker, so every job lands on worker 0 and the tests can expect fixed names and
// indices.
CustomScheduler make_one_worker() {
  CustomSchedulerBuilder builder;
  builder.start_time = clock::Monotonic::now();
  builder.system_threads = 1;
  builder.group_configs.push_back(WorkerGroupConfig{1, kDefaultSpinCount});
  return std::move(builder).build();
}

// A failing node function must not leave a run hanging on a worker that quietly ended: the
// whole process ends with the fatal status, naming the worker, whichever way the job came.
TEST(Worker, AFatalErrorInsideAJobEndsTheProcess) {
  struct Case {
    const char* name;
    bool typed;
  };
  for (const Case c : {Case{"boxed", false}, Case{"typed", true}}) {
    // The job ends its whole process, so it runs in a child; the test process survives to check
    // the result.
    const test_util::ChildResult result = test_util::run_in_child(
        [typed = c.typed] {
          CustomScheduler scheduler = make_one_worker();
          if (typed) {
            // The executor is set before the spawn because a typed job carries only a descriptor,
            // not its own code.
            scheduler.set_node_executor([](const NodeTaskDesc&) { fatal("node failed"); });
            scheduler.spawn_node(0, 1, NodeTaskDesc{});
          } else {
            scheduler.spawn_with_meta_priority(1, std::nullopt, [] { fatal("node failed"); });
          }
          // If the process survived the failure, the sleep would end after 30 s and return 0,
          // inside the 60 s limit.
          std::this_thread::sleep_for(30s);  // the process ends long before
          return 0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(result.exited) << c.name;
    EXPECT_FALSE(result.timed_out) << c.name;
    EXPECT_EQ(result.status, kFatalExitStatus) << c.name;
    EXPECT_NE(result.err.find("fatal error in thread 'worker-0': node failed"), std::string::npos)
        << c.name << ": " << result.err;
  }
}

TEST(Worker, WorkerThreadsCarryTheirIdentity) {
  CustomScheduler scheduler = make_one_worker();
  std::promise<WorkerState> seen;
  std::promise<std::pair<std::uint64_t, std::uint64_t>> ids;
  scheduler.spawn_with_meta_priority(1, std::nullopt, [&] {
    seen.set_value(worker::WORKER_STATE);
    ids.set_value({worker_ids::worker_id(), worker_ids::worker_index()});
  });
  auto state_future = seen.get_future();
  ASSERT_EQ(state_future.wait_for(20s), std::future_status::ready);
  const WorkerState state = state_future.get();
  // This wait needs no time limit: the same job sets `ids` right after `seen`.
  const auto [id, index] = ids.get_future().get();
  // Workers' cores follow the receivers': with start 0 and 2 receiver threads, worker 0 has core
  // and id 2 but index 0.
  const std::uint64_t core = scheduler.receiver_core_start() + scheduler.receiver_threads();
  EXPECT_EQ(state.worker_index, 0u);
  EXPECT_EQ(state.group, 0u);
  EXPECT_EQ(state.core, core);
  EXPECT_EQ(id, core);
  EXPECT_EQ(index, 0u);
  // The test's own thread is no worker.
  EXPECT_EQ(worker::WORKER_STATE.worker_index, worker_ids::kNoWorker);
}

}  // namespace
}  // namespace korva::custom_scheduler
