// Loopback rigs for the receiver tests: free consecutive UDP ports on 127.0.0.1, a sender
// socket, and one receiver thread running `multi_socket_receiver_loop` over bound sockets,
// with its packet channel, drop counters and buffer-return channels. Every wait has a
// deadline; datagrams go to 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/network.hpp"
#include "support/fatal.hpp"
#include "support/test_support.hpp"
#include "support/thread.hpp"

namespace korva::network::test_util {

using namespace std::chrono_literals;

// Polls `ready` until it holds (true) or `limit` passes (false).
template <class Ready>
bool wait_for(Ready&& ready, std::chrono::milliseconds limit = test_support::kWaitLimit) {
  return test_support::wait_until(std::forward<Ready>(ready), limit);
}

// Port of a bound socket.
inline std::uint64_t local_port(const NetworkSocket& s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// `count` sockets on 127.0.0.1 at consecutive ports of a randomly chosen free range.
inline std::vector<NetworkSocket> bind_loopback(std::uint64_t count, std::uint64_t recv_buf,
                                                std::uint64_t* base_out = nullptr) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<std::uint64_t> pick(20000, 60000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t base = pick(rng);
    try {
      auto sockets = bind_udp_socket_range("127.0.0.1", base, count, recv_buf);
      if (base_out) *base_out = base;
      return sockets;
    } catch (const FatalError&) {
    }
  }
  return {};
}

// A UDP socket that sends to 127.0.0.1.
class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  bool send(std::uint64_t port, std::span<const std::uint8_t> bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  }

 private:
  NetworkSocket fd_;
};

// One receiver thread over every socket of `sockets`.
struct Rig {
  Rig(std::vector<NetworkSocket> bound, std::uint64_t packet_length, std::uint64_t pool_size,
      std::uint64_t channel_capacity)
      : sockets(std::make_shared<const std::vector<NetworkSocket>>(std::move(bound))),
        packet_length(packet_length),
        pool_size(pool_size),
        channel(std::make_shared<PacketChannel>(channel_capacity)),
        dropped(sockets->size()) {
    for (std::size_t i = 0; i < sockets->size(); ++i) {
      returns.push_back(std::make_shared<BufferReturnChannel>(pool_size == 0 ? 1 : pool_size));
    }
  }
  ~Rig() { stop(); }

  ReceiverStart start_record(std::uint64_t core) const {
    ReceiverStart s;
    s.packet_length = packet_length;
    s.pool_size = pool_size;
    s.shutdown = shutdown;
    s.packet_tx = channel;
    s.sockets = sockets;
    s.dropped_packets = dropped;
    s.thread_id = 7;
    s.first_socket = 0;
    s.end_socket = sockets->size();
    s.core_id = core;
    s.buffer_returns = returns;
    return s;
  }

  // Starts the receiver; `before` runs first on the receiver thread.
  void start(std::uint64_t core = ~std::uint64_t{0}, std::function<void()> before = {}) {
    auto spawned = thread::spawn("rx-test", thread::kRuntimeStackSize,
                                 [rec = start_record(core), before]() mutable {
                                   if (before) before();
                                   multi_socket_receiver_loop(std::move(rec));
                                 });
    if (spawned) rx = std::move(*spawned);
  }

  void stop() {
    shutdown->store(true, std::memory_order_release);
    if (rx.joinable()) rx.join();
  }

  std::uint64_t port(std::size_t i) const { return local_port((*sockets)[i]); }

  std::optional<PacketMessage> next_packet() {
    std::optional<PacketMessage> got;
    if (!wait_for([&] { return (got = channel->try_recv()).has_value(); })) return std::nullopt;
    return got;
  }

  std::shared_ptr<const std::vector<NetworkSocket>> sockets;
  std::uint64_t packet_length;
  std::uint64_t pool_size;
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PacketChannel> channel;
  runtime::SharedTable<std::atomic<std::uint64_t>> dropped;
  std::vector<std::shared_ptr<BufferReturnChannel>> returns;
  thread::Thread rx;
};

}  // namespace korva::network::test_util
