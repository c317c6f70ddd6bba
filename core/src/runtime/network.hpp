// The two records of the network input that cross threads: `PacketMessage`, one received
// datagram on its way from a receiver thread to the resolution threads over the packet
// channel, and `NetworkSocket`, one bound UDP socket, owned by the runtime's socket list and
// read by exactly one receiver thread. The receivers make both; packet intake and parking
// read the message's fields.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "korva/types/cm_types.hpp"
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

}  // namespace korva::network
