// The network input of the runtime: binding the UDP sockets of the graph's network
// configuration (`bind_udp_socket_range`, called once by the runtime builder) and the body of
// every receiver thread (`multi_socket_receiver_loop`), plus the records that cross threads
// here: `PacketMessage`, one received datagram on its way from a receiver thread to the
// resolution threads over the packet channel, and `NetworkSocket`, one bound UDP socket,
// owned by the runtime's socket list and read by exactly one receiver thread. Packet intake
// and parking read the message's fields and send buffers back over the buffer-return
// channels.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korva/types/cm_types.hpp"
#include "runtime/shared_table.hpp"
#include "support/bounded_channel.hpp"
#include "support/clock.hpp"

namespace korva::network {

struct PacketMessage {
  OwnedBytes buffer;               // the datagram, `packet_length` bytes
  clock::TimePoint received_at{};  // read right after the receive call returned it
  std::uint64_t socket_id = 0;     // position of the socket in the socket list
  std::uint64_t core_id = 0;       // core number given to the receiving thread
};

// A datagram socket descriptor, closed when the value goes.
class NetworkSocket {
 public:
  NetworkSocket() noexcept = default;
  // Takes over `fd` (-1: none).
  explicit NetworkSocket(int fd) noexcept : fd_(fd) {}
  NetworkSocket(NetworkSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  NetworkSocket& operator=(NetworkSocket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  NetworkSocket(const NetworkSocket&) = delete;
  NetworkSocket& operator=(const NetworkSocket&) = delete;
  ~NetworkSocket() { reset(); }

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Log target of every event of the network input.
inline constexpr std::string_view kTarget = "korva_core::network";

using PacketChannel = bounded_channel::BoundedChannel<PacketMessage>;
using BufferReturnChannel = bounded_channel::BoundedChannel<OwnedBytes>;

// "{address}:{port}", or "[{address}]:{port}" for a bare IPv6 address (one holding ':').
std::string endpoint_text(std::string_view address, std::uint64_t port);

// Binds `count` UDP sockets on `address` at ports `start_port` to `start_port + count - 1`,
// each in blocking mode with a kernel receive buffer of `recv_buf_bytes`; in port order.
// A socket that cannot be bound (a port above 65535 included) or put into blocking mode is a
// fatal error; a refused receive buffer size is a warning.
std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::uint64_t start_port,
                                                 std::uint64_t count, std::uint64_t recv_buf_bytes);

// Sets `SO_RCVBUF` to the low 32 bits of `bytes` and reads it back. A refusal, or a read-back
// below what the request asks for (Linux reports twice the size it grants), is a warning.
void set_socket_recv_buffer(const NetworkSocket& socket, std::uint64_t bytes);

// What one receiver thread is started with.
struct ReceiverStart {
  std::uint64_t packet_length = 0;  // bytes of every accepted datagram
  std::uint64_t pool_size = 0;      // buffers prepared per socket
  std::shared_ptr<const std::atomic<bool>> shutdown;
  std::shared_ptr<PacketChannel> packet_tx;
  std::shared_ptr<const std::vector<NetworkSocket>> sockets;
  runtime::SharedTable<std::atomic<std::uint64_t>> dropped_packets;  // one per socket
  std::uint64_t thread_id = 0;                                       // for events only
  std::uint64_t first_socket = 0;
  std::uint64_t end_socket = 0;  // exclusive
  std::uint64_t core_id = 0;     // pinned to it when it is a core of the start-up set
  // The buffer-return channels of sockets first..end, in socket order.
  std::vector<std::shared_ptr<BufferReturnChannel>> buffer_returns;
};

// The body of a receiver thread: receives datagrams of `packet_length` bytes from its
// sockets in turn and offers them to the packet channel without waiting, until the shutdown
// flag is seen at the start of a pass or a receive fails hard. A range that does not lie
// within the socket list and the drop counters, or whose return channels do not match it,
// is a fatal error.
//
// Per pass and socket: the returned buffers go onto the socket's pool, a datagram is received
// without waiting (`MSG_DONTWAIT`) into the pool's top buffer, which goes back onto the pool
// when nothing came or the size was wrong; a datagram of the right size becomes the packet's
// buffer, or is dropped and counted when the channel refuses it. A pass that found nothing on
// any socket waits in `poll` on all of them for at most 1 ms: a blocking receive with a short
// time-out would be rounded up by the kernel to a scheduler tick (about 8 ms measured) and
// stall the thread's other sockets meanwhile. A signal that interrupts a receive or the wait
// counts as "no datagram". The two per-datagram warnings are rate-limited per socket.
//
// Steady state allocates nothing while the pools hold buffers.
void multi_socket_receiver_loop(ReceiverStart start);

}  // namespace korva::network
