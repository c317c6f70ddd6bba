// The type table is built by the first call in the process, so this file holds the one test
// that makes that first call, from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "korva/types/parsers.hpp"

namespace korva {
namespace {

TEST(StringToCmtypeFirstUse, SixteenThreadsRacingBuildTheTableOnce) {
  ASSERT_EQ(parsers::testing::table_builds(), 0u) << "the table must not exist before first use";

  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 2000;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Release every thread at once; the deadline only keeps a stuck start from hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!go.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
      }
      for (int i = 0; i < kCallsPerThread; ++i) {
        const int n = t * kCallsPerThread + i;
        auto v = string_to_cmtype(i % 2 ? "i32" : "Vec<u64>", std::to_string(n));
        const bool right = i % 2 ? v && v->as_i32() == n
                                 : v && v->as_vec_cmt() && v->as_vec_cmt()->size() == 1 &&
                                       (*v->as_vec_cmt())[0].as_u64() == static_cast<unsigned>(n);
        if (!right) wrong.fetch_add(1);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ready.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(parsers::testing::table_builds(), 1u);
}

}  // namespace
}  // namespace korva
