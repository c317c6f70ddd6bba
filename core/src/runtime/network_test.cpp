/*
 * Exercises the runtime's UDP input over loopback sockets (and a pipe in one case): endpoint text,
 * binding a port range, the receive buffer request, and a receiver thread from its start event to
 * its end. The receiver tests share one shape: bind sockets, start a `Rig`, send datagrams, wait
 * with a deadline for a packet, counter or event, then stop the rig and read what was logged.
 * Stopping joins the thread, so final counters and shutdown events are checked after it. Each
 * `Capture` is created before the code whose events it has to hold.
 */
#include "runtime/network.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/network_test_util.hpp"
#include "support/log.hpp"

namespace korva::network {
namespace {

using log::testing::Capture;
using log::testing::CapturedEvent;
using test_util::bind_loopback;
using test_util::Rig;
using test_util::Sender;
using test_util::wait_for;

// 64 KiB, which is below one MiB, so events about these sockets report `recv_buf_mb` as 0.
constexpr std::uint64_t kSmallBuf = 65536;

// Runs `body` and returns the text of its FatalError. The fallback text matches no expected
// message, so a body that does not fail shows up as a plain text mismatch; exceptions of other
// types pass through to the test framework.
std::string fatal_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "<no fatal error>";
}

// Consecutive byte values from `first`, wrapping after 255: bytes_of(32, 100) holds 100 to 131.
// Different starts make payloads distinguishable.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

TEST(EndpointTextTest, BareIpv6InBrackets) {
  EXPECT_EQ(endpoint_text("127.0.0.1", 9000), "127.0.0.1:9000");
  EXPECT_EQ(endpoint_text("localhost", 1), "localhost:1");
  EXPECT_EQ(endpoint_text("::1", 9000), "[::1]:9000");
  // The zone suffix stays inside the brackets with the address.
  EXPECT_EQ(endpoint_text("fe80::1%lo", 5), "[fe80::1%lo]:5");
}

TEST(BindTest, BindsConsecutivePortsAndReportsTheRange) {
  Capture capture;
  std::uint64_t base = 0;
  // The 5 extra bytes show that the event reports whole MiB rounded down: 3145733 / 1048576 gives
  // 3.
  auto sockets = bind_loopback(4, 3 * 1048576 + 5, &base);
  ASSERT_EQ(sockets.size(), 4u);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    EXPECT_EQ(test_util::local_port(sockets[i]), base + i);
  }
  const auto bound = capture.with_message("bound UDP sockets");
  ASSERT_FALSE(bound.empty());
  // `bind_loopback` may try several base ports before one range is free, so the last event is the
  // one that belongs to `sockets`.
  const CapturedEvent& e = bound.back();
  EXPECT_EQ(e.level, log::Level::Info);
  EXPECT_EQ(e.target, "korva_core::network");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(e.fields, (Fields{{"start_port", std::to_string(base)},
                              {"end_port", std::to_string(base + 3)},
                              {"address", "127.0.0.1"},
                              {"recv_buf_mb", "3"}}));

  // The same base again: the first port is taken.
  const std::string again =
      fatal_text([&] { bind_udp_socket_range("127.0.0.1", base, 4, kSmallBuf); });
  EXPECT_TRUE(again.starts_with(fmt::format("Failed to bind UDP socket 127.0.0.1:{}: ", base)))
      << again;
  EXPECT_NE(again.find("os error"), std::string::npos) << again;
}

// With a count of 0 nothing is opened, yet the event is still written, and its inclusive end lies
// one below the start: 40000 + 0 - 1 = 39999.
TEST(BindTest, NoSocketsStillReportsTheRange) {
  Capture capture;
  EXPECT_TRUE(bind_udp_socket_range("127.0.0.1", 40000, 0, kSmallBuf).empty());
  const auto bound = capture.with_message("bound UDP sockets");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].field("end_port"), "39999");
  EXPECT_EQ(bound[0].field("recv_buf_mb"), "0");
}

// The message names the port that does not fit, not the start of the range: 65535 with a count of
// 2 fails on 65536, while 70000 fails on its first port.
TEST(BindTest, PortAboveTheLastIsFatal) {
  const std::string text =
      fatal_text([] { bind_udp_socket_range("127.0.0.1", 65535, 2, kSmallBuf); });
  EXPECT_EQ(text, "Failed to bind UDP socket 127.0.0.1:65536: port above 65535");
  EXPECT_EQ(fatal_text([] { bind_udp_socket_range("127.0.0.1", 70000, 1, kSmallBuf); }),
            "Failed to bind UDP socket 127.0.0.1:70000: port above 65535");
}

TEST(BindTest, Ipv6LoopbackIsWrittenInBrackets) {
  {
    // The probe binds port 0, letting the kernel choose, to learn whether the host has IPv6
    // loopback at all. Its scope closes the descriptor before the real search begins.
    NetworkSocket probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (!probe.valid() ||
        ::bind(probe.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      GTEST_SKIP() << "::1 cannot be bound here";
    }
  }
  std::vector<NetworkSocket> sockets;
  std::uint64_t base = 0;
  // Each attempt needs two ports, hence the step of 2: the bases run from 41000 to 41098. A
  // FatalError here means the pair is not available and the next one is tried.
  for (std::uint64_t b = 41000; b < 41100 && sockets.empty(); b += 2) {
    try {
      sockets = bind_udp_socket_range("::1", b, 2, kSmallBuf);
      base = b;
    } catch (const FatalError&) {
    }
  }
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(test_util::local_port(sockets[1]), base + 1);
  const std::string again = fatal_text([&] { bind_udp_socket_range("::1", base, 1, kSmallBuf); });
  EXPECT_TRUE(again.starts_with(fmt::format("Failed to bind UDP socket [::1]:{}: ", base)))
      << again;
  EXPECT_EQ(fatal_text([] { bind_udp_socket_range("::1", 65535, 2, kSmallBuf); }),
            "Failed to bind UDP socket [::1]:65536: port above 65535");
}

// Gives 0 both when the file cannot be opened and when it holds no number, so the caller needs one
// check for either case.
std::uint64_t rmem_max() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  std::uint64_t v = 0;
  in >> v;
  return v;
}

// The system caps SO_RCVBUF at net.core.rmem_max without an error; the read-back tells.
TEST(RecvBufferTest, CappedRequestIsReported) {
  const std::uint64_t max = rmem_max();
  // The option value is an int, so the doubled request used below has to fit into one as well as
  // the doubled size the kernel reports back.
  if (max == 0 || 2 * max > INT_MAX) GTEST_SKIP() << "rmem_max unreadable or too large";
  auto sockets = bind_loopback(1, kSmallBuf);
  ASSERT_EQ(sockets.size(), 1u);
  struct Case {
    std::uint64_t request;
    bool warns;
  };
  // With a maximum of 212992, asking for 425984 is granted as 212992 and read back as 425984, less
  // than the 851968 a full grant would show, so it warns. Asking for exactly 212992 reads back
  // 425984, which is the full grant, and stays quiet.
  for (const Case c : {Case{2 * max, true}, Case{max, false}}) {
    SCOPED_TRACE(c.request);
    Capture capture;
    set_socket_recv_buffer(sockets[0], c.request);
    const auto warns = capture.with_message("failed to set SO_RCVBUF");
    if (!c.warns) {
      EXPECT_TRUE(warns.empty());
      continue;
    }
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(warns[0].fields,
              (Fields{{"size", std::to_string(c.request)},
                      {"error", fmt::format("capped at {} bytes by the system", max)}}));
  }
}

TEST(RecvBufferTest, RefusalIsAWarningWithTheSystemText) {
  Capture capture;
  // A default-constructed socket holds descriptor -1, so the system call itself is refused on
  // every host, independent of its buffer limits.
  set_socket_recv_buffer(NetworkSocket(), 4096);
  const auto warns = capture.with_message("failed to set SO_RCVBUF");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("size"), "4096");
  EXPECT_NE(warns[0].field("error")->find("os error"), std::string::npos);
}

// The event is written by the receiver thread, so tests poll this before they index into the
// captured events.
bool started(const Capture& capture) {
  return !capture.with_message("multi-socket receiver thread started").empty();
}

// A datagram of the right size is handed on with its socket's position, the receiver's core
// and its bytes, with or without pooled buffers.
class ReceiveTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ReceiveTest, HandsOnDatagramsWithTheirSocket) {
  Capture capture;
  Rig rig(bind_loopback(3, kSmallBuf), 32, GetParam(), 16);
  ASSERT_EQ(rig.sockets->size(), 3u);
  // The all-ones core number names no core, so the thread is not pinned, but the number must still
  // come through unchanged in the start event and in every packet.
  rig.start(~std::uint64_t{0});
  ASSERT_TRUE(wait_for([&] { return started(capture); }));
  const auto ev = capture.with_message("multi-socket receiver thread started")[0];
  EXPECT_EQ(ev.field("thread_id"), "7");
  EXPECT_EQ(ev.field("socket_range"), "0..3");
  EXPECT_EQ(ev.field("core_id"), std::to_string(~std::uint64_t{0}));

  Sender sender;
  // The sockets are used out of order, and their payloads start at 100, 0 and 50, so a position
  // taken from the arrival order or a buffer from the wrong socket would fail.
  for (std::uint64_t s : {2u, 0u, 1u}) {
    const auto payload = bytes_of(32, static_cast<std::uint8_t>(s * 50));
    ASSERT_TRUE(sender.send(rig.port(s), payload));
    auto msg = rig.next_packet();
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->socket_id, s);
    EXPECT_EQ(msg->core_id, ~std::uint64_t{0});
    ASSERT_EQ(msg->buffer.size(), 32u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), msg->buffer.data()));
    EXPECT_LE(msg->received_at, clock::Monotonic::now());
  }
  rig.stop();
  const auto down = capture.with_message("multi-socket receiver shutting down");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].field("thread_id"), "7");
  EXPECT_TRUE(capture.with_message("unexpected packet size").empty());
  for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(rig.dropped[s].load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, ReceiveTest, ::testing::Values(0u, 4u));

// One socket keeps its datagrams in sending order, so once the third has arrived as a packet, both
// wrong-sized ones before it have been handled and their warnings exist.
TEST(ReceiveSizeTest, WrongSizesWarnAndLongOnesAreCut) {
  Capture capture;
  Rig rig(bind_loopback(1, kSmallBuf), 16, 2, 4);
  rig.start();
  Sender sender;
  // The 40 bytes meet a 16-byte buffer: the kernel cuts the rest and the receive returns 16, which
  // counts as the right size. The packet therefore holds bytes 1 to 16.
  const auto long_one = bytes_of(40, 1);
  ASSERT_TRUE(sender.send(rig.port(0), bytes_of(5, 9)));
  ASSERT_TRUE(sender.send(rig.port(0), {}));
  ASSERT_TRUE(sender.send(rig.port(0), long_one));
  auto msg = rig.next_packet();
  ASSERT_TRUE(msg.has_value());
  ASSERT_EQ(msg->buffer.size(), 16u);
  EXPECT_TRUE(std::equal(long_one.begin(), long_one.begin() + 16, msg->buffer.data()));
  rig.stop();
  EXPECT_FALSE(rig.channel->try_recv().has_value());
  const auto warns = capture.with_message("unexpected packet size");
  ASSERT_EQ(warns.size(), 2u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(
      warns[0].fields,
      (Fields{{"thread_id", "7"}, {"socket_id", "0"}, {"size", "5"}, {"packet_length", "16"}}));
  EXPECT_EQ(warns[1].field("size"), "0");
  // A wrong size is warned about but is not a drop; that counter is for packets the channel
  // refused.
  EXPECT_EQ(rig.dropped[0].load(), 0u);
}

// A packet channel of one place that nobody drains: every later datagram is a counted drop;
// the warnings stop after ten and the rest is summed up in rate-limited ones.
struct DropCase {
  // One datagram fills the channel, so the drops number `datagrams - 1`: 30 sent give 29 drops,
  // split into 10 plain warnings and 19 summarised ones.
  std::uint64_t datagrams;
  std::uint64_t plain_warns;
  std::uint64_t summarised;
};

// Found by the test framework through the argument's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.datagrams << " datagrams"; }

class DropTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropTest, FullChannelCountsEveryDrop) {
  const DropCase c = GetParam();
  Capture capture;
  Rig rig(bind_loopback(2, kSmallBuf), 8, 4, 1);
  rig.start();
  Sender sender;
  for (std::uint64_t i = 0; i < c.datagrams; ++i) {
    // The traffic goes to the second of two sockets, so a counter or warning charged to the wrong
    // position is noticed.
    ASSERT_TRUE(sender.send(rig.port(1), bytes_of(8, static_cast<std::uint8_t>(i))));
  }
  // Waits before stopping, because a receiver that sees the shutdown flag may leave datagrams
  // unread in the kernel and the count would fall short.
  ASSERT_TRUE(wait_for([&] { return rig.dropped[1].load() == c.datagrams - 1; }));
  rig.stop();
  EXPECT_EQ(rig.dropped[0].load(), 0u);
  EXPECT_EQ(rig.dropped[1].load(), c.datagrams - 1);
  const auto plain = capture.with_message("channel full, packet dropped");
  EXPECT_EQ(plain.size(), c.plain_warns);
  for (const auto& e : plain) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(e.fields, (Fields{{"thread_id", "7"}, {"socket_id", "1"}}));
  }
  // Timing decides how many summaries are written, so the test adds up their `count` fields
  // instead of fixing the number of events.
  std::uint64_t summed = 0;
  const auto limited = capture.with_message("channel full, packet dropped (rate-limited)");
  for (const auto& e : limited) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.field("thread_id"), "7");
    EXPECT_EQ(e.field("socket_id"), "1");
    summed += std::stoull(*e.field("count"));
  }
  EXPECT_EQ(summed, c.summarised);
  EXPECT_EQ(limited.empty(), c.summarised == 0);
  // The one packet that fitted is still queued.
  auto kept = rig.channel->try_recv();
  ASSERT_TRUE(kept.has_value());
  // The first datagram, with first byte 0, keeps its place: later ones are refused and do not
  // replace it.
  EXPECT_EQ(kept->buffer.data()[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, DropTest,
                         ::testing::Values(DropCase{5, 4, 0}, DropCase{30, 10, 19}));

TEST(ReceiverEndTest, HardReceiveErrorEndsTheThreadWithoutTheShutdownEvent) {
  Capture capture;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  NetworkSocket write_end(pipe_fds[1]);
  std::vector<NetworkSocket> not_sockets;
  // The read end of a pipe is a valid descriptor that is not a socket, so receiving from it fails
  // for good rather than reporting that nothing is there.
  not_sockets.emplace_back(pipe_fds[0]);
  Rig rig(std::move(not_sockets), 8, 1, 4);
  rig.start();
  // A pipe with data: the receive fails with "not a socket".
  ASSERT_EQ(::write(write_end.fd(), "x", 1), 1);
  ASSERT_TRUE(wait_for([&] { return !capture.with_message("recv error, exiting").empty(); }));
  rig.rx.join();  // ends by itself, the shutdown flag still clear
  EXPECT_FALSE(rig.shutdown->load());
  const auto err = capture.with_message("recv error, exiting");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, log::Level::Error);
  EXPECT_EQ(err[0].field("socket_id"), "0");
  EXPECT_NE(err[0].field("error")->find("os error"), std::string::npos);
  EXPECT_TRUE(capture.with_message("multi-socket receiver shutting down").empty());
}

TEST(ReceiverEndTest, EmptyRangeWatchesOnlyTheShutdownFlag) {
  Capture capture;
  // Without sockets the range is 0..0 and there are neither return channels nor drop counters,
  // which still counts as a matching set.
  Rig rig({}, 8, 1, 1);
  rig.start(0);
  ASSERT_TRUE(wait_for([&] { return started(capture); }));
  EXPECT_EQ(capture.with_message("multi-socket receiver thread started")[0].field("socket_range"),
            "0..0");
  rig.stop();
  const auto down = capture.with_message("multi-socket receiver shutting down");
  ASSERT_EQ(down.size(), 1u);
  // Nothing handed on: at most the few nanoseconds between the two start stamps.
  EXPECT_TRUE(down[0].field("duration")->ends_with("ns")) << *down[0].field("duration");
}

// Atomic because the handler runs on the receiver thread while the test thread reads the count.
std::atomic<std::uint64_t> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// Signals that interrupt the receiver's wait do not end it.
TEST(ReceiverSignalTest, InterruptedWaitsKeepTheThreadReceiving) {
  struct sigaction action {};
  action.sa_handler = &count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  struct sigaction previous {};
  // Installed before any signal is sent, since the default action of SIGUSR2 would end the whole
  // test process.
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

  Capture capture;
  Rig rig(bind_loopback(1, kSmallBuf), 8, 2, 8);
  rig.start();
  ASSERT_TRUE(wait_for([&] { return started(capture); }));
  const std::uint64_t before = g_signals.load();
  // Each signal must be counted before the next is sent: pending signals of the same number merge
  // into one, and the expected count would never be reached.
  for (std::uint64_t i = 1; i <= 100; ++i) {
    ASSERT_EQ(::pthread_kill(rig.rx.native_handle(), SIGUSR2), 0);
    ASSERT_TRUE(wait_for([&] { return g_signals.load() >= before + i; }));
  }
  Sender sender;
  ASSERT_TRUE(sender.send(rig.port(0), bytes_of(8, 3)));
  auto msg = rig.next_packet();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->buffer.data()[0], 3u);
  rig.stop();
  EXPECT_TRUE(capture.with_message("recv error, exiting").empty());
  EXPECT_EQ(capture.with_message("multi-socket receiver shutting down").size(), 1u);
  ::sigaction(SIGUSR2, &previous, nullptr);
}

TEST(ReceiverRangeTest, RangeBeyondTheSocketsIsFatal) {
  Rig rig(bind_loopback(1, kSmallBuf), 8, 1, 1);
  ReceiverStart rec = rig.start_record(0);
  // The record is valid for the one bound socket except for this end. The loop runs directly on
  // the test thread, so it has to fail on its range check before it starts receiving.
  rec.end_socket = 2;
  EXPECT_NE(fatal_text([&] { multi_socket_receiver_loop(std::move(rec)); }).find("0..2"),
            std::string::npos);
}

}  // namespace
}  // namespace korva::network
