// A receiver that sat idle takes a datagram without allocating, and a buffer sent back over
// the return channel is the one the next datagram lands in. Allocations of the receiver
// thread are counted by interposing malloc and its relatives, so this test lives in its own
// executable (and is skipped under the sanitizers, which own malloc).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/network_test_util.hpp"
#include "support/log.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVA_NO_MALLOC_INTERPOSITION 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<pthread_t> g_counted_thread{};
std::atomic<bool> g_thread_set{false};
std::atomic<std::uint64_t> g_allocations{0};

inline void note() noexcept {
  if (g_counting.load(std::memory_order_relaxed) && g_thread_set.load(std::memory_order_relaxed) &&
      pthread_equal(g_counted_thread.load(std::memory_order_relaxed), pthread_self())) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

#ifndef KORVA_NO_MALLOC_INTERPOSITION
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);

void* malloc(std::size_t size) {
  note();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  note();
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
  note();
  return __libc_memalign(align, size);
}
void* memalign(std::size_t align, std::size_t size) {
  note();
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
  note();
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}  // extern "C"
#endif

namespace korva::network {
namespace {

using namespace std::chrono_literals;

TEST(ReceiverAllocationTest, IdleReceiverKeepsItsPoolAndReusesReturnedBuffers) {
#ifdef KORVA_NO_MALLOC_INTERPOSITION
  GTEST_SKIP() << "malloc belongs to the sanitizer";
#endif
  log::testing::Capture capture;
  test_util::Rig rig(test_util::bind_loopback(1, 65536), 64, 4, 8);
  ASSERT_EQ(rig.sockets->size(), 1u);
  rig.start(~std::uint64_t{0}, [] {
    g_counted_thread.store(pthread_self());
    g_thread_set.store(true);
  });
  ASSERT_TRUE(test_util::wait_for(
      [&] { return !capture.with_message("multi-socket receiver thread started").empty(); }));
  // Some two thousand empty passes, each of which takes a pooled buffer for its receive.
  std::this_thread::sleep_for(2s);

  test_util::Sender sender;
  std::vector<std::uint8_t> payload(64, 0x5a);
  g_counting.store(true);
  ASSERT_TRUE(sender.send(rig.port(0), payload));
  auto first = rig.next_packet();
  g_counting.store(false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(g_allocations.load(), 0u);

  // Sent back: once the receiver has taken it from the channel it is the pool's top buffer.
  const std::uint8_t* returned = first->buffer.data();
  ASSERT_TRUE(rig.returns[0]->try_send(std::move(first->buffer)).has_value());
  ASSERT_TRUE(test_util::wait_for([&] { return rig.returns[0]->len() == 0; }));
  g_counting.store(true);
  ASSERT_TRUE(sender.send(rig.port(0), payload));
  auto second = rig.next_packet();
  g_counting.store(false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->buffer.data(), returned);
  EXPECT_EQ(g_allocations.load(), 0u);
  rig.stop();
}

}  // namespace
}  // namespace korva::network
