/*
 * Binds a run of UDP ports and receives fixed-size datagrams from them on one thread.
 * `bind_udp_socket_range` creates the sockets in port order, and `multi_socket_receiver_loop`
 * serves a contiguous part of them until shutdown or a receive error. A buffer goes from the
 * socket's pool into a `PacketMessage` on the packet channel and comes back through that socket's
 * return channel. Sending doesn't wait: when the channel is full the packet is counted as dropped.
 * Per-datagram warnings are rate limited, and the suppressed ones are summed up later.
 */
#include "runtime/network.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "scheduler/core_alloc.hpp"
#include "support/duration_text.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/rate_limit.hpp"

namespace korva::network {

namespace {

// The largest number a 16-bit port field can hold.
constexpr std::uint64_t kMaxPort = 65535;

// The longest wait of a pass that found no datagram: short against the packet rate of a
// stream, long enough that an idle receiver costs about a thousand wake-ups a second.
constexpr int kIdlePollMs = 1;

// Binds one UDP socket to the first address of `address`:`port` that binds; the error text
// of the last failure otherwise.
std::expected<NetworkSocket, std::string> bind_one(const std::string& address, std::uint64_t port) {
  addrinfo hints{};
  // Lets the resolver return IPv4 and IPv6 addresses alike.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  const std::string service = fmt::format("{}", port);
  const int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // For `EAI_SYSTEM` the cause is in `errno`; the other codes have their own text from
    // `gai_strerror`.
    return std::unexpected(rc == EAI_SYSTEM ? last_os_error_text() : std::string(gai_strerror(rc)));
  }
  std::string error = "no address to bind";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Close-on-exec keeps the port from staying bound in a program started by this process.
    NetworkSocket sock(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!sock.valid()) {
      error = last_os_error_text();
      continue;
    }
    if (::bind(sock.fd(), a->ai_addr, a->ai_addrlen) != 0) {
      // The text is taken at once, before a later call can overwrite `errno`.
      error = last_os_error_text();
      continue;
    }
    ::freeaddrinfo(found);
    return sock;
  }
  ::freeaddrinfo(found);
  return std::unexpected(std::move(error));
}

// A pool buffer: `packet_length` zero bytes of capacity, size 0 until a receive fills it.
OwnedBytes new_buffer(std::uint64_t packet_length) {
  OwnedBytes b = OwnedBytes::with_capacity(packet_length);
  // With zero capacity `data()` may be null, which `memset` must not be given even for a length of
  // 0.
  if (packet_length != 0) std::memset(b.data(), 0, packet_length);
  return b;
}

// The rate limits of one socket's two per-datagram warnings.
struct SocketWarnings {
  // Kept apart so that a flood of wrong sizes doesn't use up the limit for drop warnings, or the
  // reverse.
  rate_limit::RateLimit size;
  rate_limit::RateLimit dropped;
};

// The immediate warning and the later summary share these texts, so one search of the log finds
// both.
constexpr std::string_view kSizeMessage = "unexpected packet size";
constexpr std::string_view kDropMessage = "channel full, packet dropped";

void log_rate_limited(std::string_view message, std::uint64_t thread_id, std::uint64_t socket,
                      std::uint64_t count) {
  log::warn(kTarget, {{"thread_id", thread_id}, {"socket_id", socket}, {"count", count}},
            "{} (rate-limited)", message);
}

// Logs the summaries that are due at `now` (every summary left when `now` is absent).
void report_suppressed(std::vector<SocketWarnings>& warnings, std::uint64_t first,
                       std::uint64_t thread_id, std::optional<clock::TimePoint> now) {
  for (std::size_t k = 0; k < warnings.size(); ++k) {
    // `warnings` is indexed from 0 for this thread, while the log shows the socket's index in the
    // whole set: with `first` 4, entry 1 is socket 5.
    const std::uint64_t socket = first + k;
    // The pairs hold pointers because elements of an initializer list are const copies, and the
    // limits have to be changed in place.
    for (auto [limit, message] : {std::pair{&warnings[k].size, kSizeMessage},
                                  std::pair{&warnings[k].dropped, kDropMessage}}) {
      if (!limit->pending()) continue;
      // With a time, a summary that isn't due yet gives no count and stays pending. Without one,
      // the remainder is taken regardless of the interval.
      const std::optional<std::uint64_t> count =
          now ? limit->due(*now) : std::optional<std::uint64_t>(limit->take_rest());
      if (count) log_rate_limited(message, thread_id, socket, *count);
    }
  }
}

}  // namespace

std::string endpoint_text(std::string_view address, std::uint64_t port) {
  // A colon marks an IPv6 address, which needs brackets to set the port apart: `::1` and 80 become
  // `[::1]:80`.
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

// A buffer smaller than requested is logged and otherwise accepted; start-up goes on.
void set_socket_recv_buffer(const NetworkSocket& socket, std::uint64_t bytes) {
  const auto value = static_cast<int>(static_cast<std::uint32_t>(bytes));
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &value, sizeof value) != 0) {
    log::warn(kTarget, {{"size", bytes}, {"error", last_os_error_text()}},
              "failed to set SO_RCVBUF");
    return;
  }
  // The kernel caps the request at net.core.rmem_max without an error and reports twice the
  // size it grants (the doubling covers its bookkeeping).
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0 || granted < 0) {
    return;
  }
  const std::uint64_t half = static_cast<std::uint64_t>(granted) / 2;
  // Example: a request for 8388608 bytes with 425984 reported back means 212992 were granted, so
  // the cap is logged. A failed query above logs nothing.
  if (half < bytes) {
    const std::string error = fmt::format("capped at {} bytes by the system", half);
    log::warn(kTarget, {{"size", bytes}, {"error", error}}, "failed to set SO_RCVBUF");
  }
}

// Socket `i` of the result has port `start_port` + `i`, and callers can rely on that order. One
// port that can't be bound is fatal for the whole range.
std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::uint64_t start_port,
                                                 std::uint64_t count,
                                                 std::uint64_t recv_buf_bytes) {
  const std::string host(address);
  std::vector<NetworkSocket> sockets;
  sockets.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t port = 0;
    // The sum is checked for wrapping first, since a wrapped value could look like a valid port.
    // Starting at 65535 with two sockets, the second would need 65536 and is refused. On overflow
    // the text shows the unevaluated sum.
    const bool overflow = __builtin_add_overflow(start_port, i, &port);
    if (overflow || port > kMaxPort) {
      // The resolver would take the number modulo 65536 without a word.
      fatal("Failed to bind UDP socket {}: port above 65535",
            overflow ? fmt::format("{}:{}+{}", host, start_port, i) : endpoint_text(host, port));
    }
    std::expected<NetworkSocket, std::string> sock = bind_one(host, port);
    if (!sock) fatal("Failed to bind UDP socket {}: {}", endpoint_text(host, port), sock.error());
    // Zero switches non-blocking mode off. The receiver loop asks for non-blocking behaviour per
    // call instead.
    int blocking = 0;
    if (::ioctl(sock->fd(), FIONBIO, &blocking) != 0) {
      fatal("Failed to set blocking mode: {}", last_os_error_text());
    }
    set_socket_recv_buffer(*sock, recv_buf_bytes);
    sockets.push_back(std::move(*sock));
  }
  // Reached only when the whole range is bound. `recv_buf_mb` is a whole-number division, so 65536
  // bytes are shown as 0.
  log::info(kTarget,
            {{"start_port", start_port},
             {"end_port", start_port + count - 1},
             {"address", host},
             {"recv_buf_mb", recv_buf_bytes / 1048576}},
            "bound UDP sockets");
  return sockets;
}

void multi_socket_receiver_loop(ReceiverStart start) {
  const std::uint64_t first = start.first_socket;
  const std::uint64_t end = start.end_socket;
  // The order matters: `first > end` is ruled out before `end - first` could wrap, and the socket
  // pointer is tested before its size is read. `buffer_returns` is indexed from 0 for this thread,
  // the other two by absolute socket index.
  if (first > end || !start.sockets || end > start.sockets->size() ||
      end > start.dropped_packets.size() || start.buffer_returns.size() != end - first ||
      !start.shutdown || !start.packet_tx) {
    fatal("receiver thread {}: socket range {}..{} does not match its sockets", start.thread_id,
          first, end);
  }
  const std::uint64_t n_sockets = end - first;
  const std::uint64_t packet_length = start.packet_length;
  const std::uint64_t thread_id = start.thread_id;

  // Outside the start-up set the thread stays unpinned; nothing is logged either way.
  (void)core_alloc::pin_to_core(start.core_id);

  // Kept for a socket read without MSG_DONTWAIT; the loop never waits in a receive itself.
  const timeval timeout{0, 1};
  std::vector<pollfd> polls(n_sockets);
  for (std::uint64_t k = 0; k < n_sockets; ++k) {
    const int fd = (*start.sockets)[first + k].fd();
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    polls[k] = pollfd{fd, POLLIN, 0};
  }

  // One pool per socket, filled before the loop so that receiving needs no allocation while
  // buffers come back in time.
  std::vector<std::vector<OwnedBytes>> pools(n_sockets);
  for (auto& pool : pools) {
    pool.reserve(start.pool_size);
    for (std::uint64_t b = 0; b < start.pool_size; ++b) pool.push_back(new_buffer(packet_length));
  }
  std::vector<SocketWarnings> warnings(n_sockets);

  log::info(kTarget,
            {{"thread_id", thread_id},
             {"socket_range", log::Display{fmt::format("{}..{}", first, end)}},
             {"core_id", start.core_id}},
            "multi-socket receiver thread started");

  clock::TimePoint first_at = clock::Monotonic::now();
  clock::TimePoint last_at = clock::Monotonic::now();
  // Set by the first datagram of the right size, even if the channel then refuses it. It decides
  // which of the two times is updated.
  bool handed_on = false;
  bool any_pending = false;  // a warning is counted and not yet reported
  bool failed = false;

  // Tested once per pass, so shutdown is noticed after at most one round of the sockets and one
  // idle wait. Relaxed order is enough because the flag is used as a bare stop signal.
  while (!failed && !start.shutdown->load(std::memory_order_relaxed)) {
    bool received = false;
    // One datagram per socket and pass, so a busy socket can't starve the others.
    for (std::uint64_t k = 0; k < n_sockets; ++k) {
      const std::uint64_t s = first + k;
      std::vector<OwnedBytes>& pool = pools[k];
      // Returned buffers are collected first, which makes the allocation below a fallback for when
      // the consumer still holds them all. A buffer allocated there joins the pool if it comes
      // back.
      start.buffer_returns[k]->drain_into(pool);
      OwnedBytes buffer;
      if (pool.empty()) {
        buffer = new_buffer(packet_length);
      } else {
        buffer = std::move(pool.back());
        pool.pop_back();
      }
      const ssize_t n = ::recv(polls[k].fd, buffer.data(), buffer.capacity(), MSG_DONTWAIT);
      if (n < 0) {
        // Copied at once, because later calls may change `errno`.
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
          // Nothing arrived, so the unused buffer goes back; otherwise each idle pass would cost
          // the pool one.
          pool.push_back(std::move(buffer));
          continue;
        }
        log::error(kTarget,
                   {{"thread_id", thread_id}, {"socket_id", s}, {"error", os_error_text(error)}},
                   "recv error, exiting");
        // The break leaves just the socket loop; the flag ends the outer one.
        failed = true;
        break;
      }
      // Set before the size check: a datagram of the wrong size also shows that traffic is
      // present, and the pass skips the idle wait.
      received = true;
      const clock::TimePoint now = clock::Monotonic::now();
      const auto size = static_cast<std::uint64_t>(n);
      if (size != packet_length) {
        // `note` tells whether to warn now; if not, the datagram is counted for a later summary.
        if (warnings[k].size.note(now)) {
          log::warn(kTarget,
                    {{"thread_id", thread_id},
                     {"socket_id", s},
                     {"size", size},
                     {"packet_length", packet_length}},
                    "{}", kSizeMessage);
        } else {
          any_pending = true;
        }
        pool.push_back(std::move(buffer));
        continue;
      }
      buffer.set_size(size);
      (handed_on ? last_at : first_at) = now;
      // Waiting for room here would stall the other sockets of this thread. The buffer moves into
      // the message, so it isn't put back into the pool at this point.
      auto sent =
          start.packet_tx->try_send(PacketMessage{std::move(buffer), now, s, start.core_id});
      if (!sent) {
        start.dropped_packets[s].fetch_add(1, std::memory_order_relaxed);
        if (warnings[k].dropped.note(now)) {
          log::warn(kTarget, {{"thread_id", thread_id}, {"socket_id", s}}, "{}", kDropMessage);
        } else {
          any_pending = true;
        }
      }
      handed_on = true;
    }
    if (failed) break;
    // Spares quiet passes the clock read and the scan. The flag is then recomputed, since
    // summaries not yet due have to keep it set.
    if (any_pending) {
      report_suppressed(warnings, first, thread_id, clock::Monotonic::now());
      any_pending = false;
      for (const SocketWarnings& w : warnings)
        any_pending |= w.size.pending() || w.dropped.pending();
    }
    if (!received) {
      // EINTR here is the same as a time-out: the next pass looks again.
      (void)::poll(polls.data(), static_cast<nfds_t>(polls.size()), kIdlePollMs);
    }
  }

  // Also runs after a receive error, so counts still held back aren't lost.
  report_suppressed(warnings, first, thread_id, std::nullopt);
  if (failed) return;
  // With a single packet `first_at` is its arrival and `last_at` still the earlier start time, so
  // the difference would be negative and is reported as zero.
  const clock::Duration duration =
      last_at > first_at ? last_at - first_at : clock::Duration::zero();
  log::info(
      kTarget,
      {{"thread_id", thread_id}, {"duration", log::Display{duration_text::debug_form(duration)}}},
      "multi-socket receiver shutting down");
}

}  // namespace korva::network
