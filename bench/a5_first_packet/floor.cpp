// The floor of A5: what a datagram after 100 ms of idle costs with nothing but the system
// calls the runtime's path is made of. A receiver thread loops in a blocking recv (SO_RCVTIMEO
// 1 us) on a loopback socket and, on a datagram, futex-wakes a thread parked on a futex word
// since the last one; the receiver on the runtime's receiver core, the parked thread on its
// first worker core. A sample is the send call to the woken thread's first clock reading.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "../common/runtime_rig.hpp"
#include "scheduler/core_alloc.hpp"
#include "support/parker.hpp"

namespace korva::bench {

std::vector<std::int64_t> bare_chain(std::uint16_t port, std::uint64_t receiver_core,
                                     std::uint64_t worker_core, int samples) {
  constexpr std::uint32_t kParked = 0, kPacket = 1, kStop = 2;
  const int rfd = rig::bare_receiver(port);
  std::atomic<std::uint32_t> word{kParked};
  std::atomic<std::int64_t> woke{0};
  std::atomic<bool> stop{false};
  std::thread parked([&] {
    (void)core_alloc::pin_to_core(worker_core);
    parker::set_parking_timer_slack();
    for (;;) {
      std::uint32_t w;
      while ((w = word.load(std::memory_order_acquire)) == kParked) {
        parker::futex_wait(word, kParked, std::chrono::nanoseconds(-1));
      }
      if (w == kStop) return;
      woke.store(rig::now_ns(), std::memory_order_release);
      std::uint32_t packet = kPacket;
      word.compare_exchange_strong(packet, kParked, std::memory_order_relaxed);
    }
  });
  std::thread receiver([&] {
    (void)core_alloc::pin_to_core(receiver_core);
    std::uint8_t buf[64];
    while (!stop.load(std::memory_order_relaxed)) {
      if (::recv(rfd, buf, sizeof buf, 0) > 0) {
        word.store(kPacket, std::memory_order_release);
        parker::futex_wake(word, 1);
      }
    }
  });
  const int sfd = rig::sender_to(port);
  std::vector<std::int64_t> v;
  std::uint8_t packet[64] = {};
  for (int i = 0; i < 2 + samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    woke.store(0, std::memory_order_relaxed);
    const std::int64_t t0 = rig::now_ns();
    (void)::send(sfd, packet, sizeof packet, 0);
    rig::spin_for([&] { return woke.load(std::memory_order_acquire) != 0; }, "bare chain");
    if (i >= 2) v.push_back(woke.load() - t0);
  }
  stop.store(true);
  word.store(kStop, std::memory_order_release);
  parker::futex_wake(word, 1);
  parked.join();
  receiver.join();
  ::close(sfd);
  ::close(rfd);
  return v;
}

}  // namespace korva::bench
