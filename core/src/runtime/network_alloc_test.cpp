// A receiver that sat idle takes a datagram without allocating, and a buffer sent back over
// the return channel is the one the next datagram lands in. Allocations of the receiver
// thread are counted by the shared counting allocator, so this test lives in its own
// executable (and is skipped under the sanitizers, which own malloc).
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/network_test_util.hpp"
#include "support/log.hpp"

namespace korva::network {
namespace {

using namespace std::chrono_literals;

TEST(ReceiverAllocationTest, IdleReceiverKeepsItsPoolAndReusesReturnedBuffers) {
  if (!test_support::kCountingAllocator) GTEST_SKIP() << "malloc belongs to the sanitizer";
  log::testing::Capture capture;
  test_util::Rig rig(test_util::bind_loopback(1, 65536), 64, 4, 8);
  ASSERT_EQ(rig.sockets->size(), 1u);
  rig.start(~std::uint64_t{0}, [] { test_support::count_this_thread(); });
  ASSERT_TRUE(test_util::wait_for(
      [&] { return !capture.with_message("multi-socket receiver thread started").empty(); }));
  // Some two thousand empty passes, each of which takes a pooled buffer for its receive.
  std::this_thread::sleep_for(2s);

  test_util::Sender sender;
  std::vector<std::uint8_t> payload(64, 0x5a);
  const auto before_first = test_support::allocation_counts().thread_allocations;
  ASSERT_TRUE(sender.send(rig.port(0), payload));
  auto first = rig.next_packet();
  const auto after_first = test_support::allocation_counts().thread_allocations;
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(after_first - before_first, 0u);

  // Sent back: once the receiver has taken it from the channel it is the pool's top buffer.
  const std::uint8_t* returned = first->buffer.data();
  ASSERT_TRUE(rig.returns[0]->try_send(std::move(first->buffer)).has_value());
  ASSERT_TRUE(test_util::wait_for([&] { return rig.returns[0]->len() == 0; }));
  const auto before_second = test_support::allocation_counts().thread_allocations;
  ASSERT_TRUE(sender.send(rig.port(0), payload));
  auto second = rig.next_packet();
  const auto after_second = test_support::allocation_counts().thread_allocations;
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->buffer.data(), returned);
  EXPECT_EQ(after_second - before_second, 0u);
  rig.stop();
}

}  // namespace
}  // namespace korva::network
