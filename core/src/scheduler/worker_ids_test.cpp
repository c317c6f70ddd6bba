#include "scheduler/worker_ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/thread.hpp"

namespace korva::worker_ids {
namespace {

// A worker's identity belongs to that thread: a fresh thread starts as "no worker" even
// after another thread set its own values.
TEST(WorkerIds, AllOnesUntilSetAndPerThread) {
  EXPECT_EQ(worker_id(), kNoWorker);
  EXPECT_EQ(worker_index(), kNoWorker);
  EXPECT_FALSE(is_worker());

  std::promise<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto result = seen.get_future();
  auto thread = thread::spawn("ids-test", thread::kRuntimeStackSize, [&] {
    set_worker_id(5);
    set_worker_index(2);
    seen.set_value({worker_id(), worker_index()});
  });
  ASSERT_TRUE(thread.has_value());
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  using Ids = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(result.get(), Ids(5, 2));
  thread->join();

  EXPECT_EQ(WORKER_ID, kNoWorker);
  EXPECT_EQ(WORKER_INDEX, kNoWorker);
  set_worker_id(7);
  EXPECT_EQ(worker_id(), 7u);
  EXPECT_FALSE(is_worker());
  set_worker_id(kNoWorker);
}

}  // namespace
}  // namespace korva::worker_ids
