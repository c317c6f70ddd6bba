// The floor of A7: a bare receive loop (blocking recv, SO_RCVTIMEO 1 us) on the runtime's
// receiver core, on a socket bound as the runtime binds its own, counting datagrams for the
// same sender. Its kernel drops are read and reported as the runtime's are.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "../common/runtime_rig.hpp"
#include "scheduler/core_alloc.hpp"
#include "udp_sender.hpp"

namespace korva::bench {

std::vector<double> bare_receive_rate(std::uint16_t port, std::uint64_t receiver_core) {
  const int fd = rig::bare_receiver(port);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    (void)core_alloc::pin_to_core(receiver_core);
    std::uint8_t buf[udp_rate::kPacketBytes];
    while (!stop.load(std::memory_order_relaxed)) {
      if (::recv(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf)) {
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  const std::uint64_t before = rig::kernel_drops(port);
  std::vector<double> v = udp_rate::drive(port, received);
  const std::uint64_t kernel = rig::kernel_drops(port) - before;
  stop.store(true);
  receiver.join();
  ::close(fd);
  if (kernel != 0) {
    std::printf("@drops A7 bare kernel=%llu runtime=0\n", static_cast<unsigned long long>(kernel));
    v.clear();
  }
  return v;
}

}  // namespace korva::bench
