// The sender of A7, shared by the runtime's run (ours.cpp) and the bare receive loop
// (floor.cpp): 64-byte datagrams to 127.0.0.1 in sendmmsg batches from several threads, held
// at most `kAhead` packets ahead of a receiving side's count (so that the socket's receive
// buffer cannot overflow), and one sample per window of packets.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "../common/runtime_rig.hpp"

namespace korva::bench::udp_rate {

inline constexpr std::uint64_t kPacketBytes = 64;
inline constexpr std::uint64_t kBatch = 32;
// Sender threads: one sender alone is slower than one receiver (on the loopback the sending
// call runs the whole delivery into the receiving socket).
inline constexpr std::uint64_t kSenders = 4;
// Well inside the receiver's pool of buffers (the runtime's default, 1024, per socket): a
// packet holds its buffer from its receive to its intake, and a returned buffer until the
// receiver drains its returns; with more ahead a lagging intake empties the pool and the
// receiver allocates (seen in A8 with 2048). The check and the claim of a batch are two
// steps, so every sender can pass the check at once. At 1024 and at 1024 less one batch per
// sender, A8 still saw a buffer allocated in some windows of 360,000 packets.
inline constexpr std::uint64_t kAhead = 768;
// With a count of completed streams, packets of at most this many streams past the completed
// ones are sent: the runtime's 16 slots then always have room, and no stream is parked.
inline constexpr std::uint64_t kOpenStreams = 8;
inline constexpr std::uint64_t kWindow = 32768;
inline constexpr std::uint64_t kWarmWindows = 2;
inline constexpr std::uint64_t kWindows = 20;
inline constexpr std::uint64_t kTotal = kWindow * (kWarmWindows + kWindows);
inline constexpr std::uint64_t kStreamPackets = 256;

// The runtime that takes these packets: one socket on `port`, "$network" (kStreamPackets
// packets per stream) -> "sink" (a barrier on them) in 16 slots, kTotal packets in all.
// `extract` counts the packets the intake takes and returns the stream id.
inline rig::RunSpec sink_spec(rig::SchedulerKind kind, std::uint16_t port, func_reg::NodeFn extract,
                              func_reg::NodeFn sink) {
  rig::RunSpec spec;
  spec.kind = kind;
  spec.slots = 16;
  spec.max_streams = kTotal / kStreamPackets;
  spec.network = rig::NetworkSpec{port, kPacketBytes, kStreamPackets, extract, rig::pass_stream_id};
  spec.nodes = {{"$network", kStreamPackets, {}, nullptr}, {"sink", 1, {rig::barrier_on(0)}, sink}};
  return spec;
}

// Sends kTotal packets from kSenders threads (unpinned), packet k of stream
// k / kStreamPackets (a multiple of kBatch), and returns the nanoseconds per packet of each
// window after the warm ones, timed by the receiving side's count on the calling thread.

inline std::vector<double> drive(std::uint16_t port, const std::atomic<std::uint64_t>& received,
                                 const std::atomic<std::uint64_t>* completed = nullptr) {
  std::atomic<std::uint64_t> sent{0};
  static_assert(kWindow % kBatch == 0 && kStreamPackets % kBatch == 0);
  const auto send_streams = [&] {
    rig::restore_affinity();
    const int fd = rig::sender_to(port);
    std::vector<std::uint8_t> bytes(kBatch * kPacketBytes, 0);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (std::uint64_t i = 0; i < kBatch; ++i) {
      iov[i] = iovec{bytes.data() + i * kPacketBytes, kPacketBytes};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      // Packets are claimed in batches of one stream, in stream order across the senders, so
      // that no more streams are open at once than the window spans.
      while (sent.load(std::memory_order_relaxed) + kBatch >
             received.load(std::memory_order_relaxed) + kAhead) {
        parker::cpu_relax();
      }
      const std::uint64_t k = sent.fetch_add(kBatch, std::memory_order_relaxed);
      if (k >= kTotal) break;
      const std::uint64_t stream = k / kStreamPackets;
      while (completed != nullptr &&
             stream >= completed->load(std::memory_order_relaxed) + kOpenStreams) {
        parker::cpu_relax();
      }
      for (std::uint64_t i = 0; i < kBatch; ++i) {
        std::memcpy(bytes.data() + i * kPacketBytes, &stream, sizeof stream);
      }
      std::uint64_t done = 0;
      while (done < kBatch) {
        const int n = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(kBatch - done), 0);
        if (n <= 0) rig::give_up("sendmmsg");
        done += static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
  };
  std::vector<std::thread> senders;
  for (std::uint64_t j = 0; j < kSenders; ++j) senders.emplace_back(send_streams);
  std::vector<std::int64_t> stamps;
  stamps.reserve(kWindows + 1);  // no allocation while the packets flow
  std::uint64_t next_window = kWindow * kWarmWindows;
  rig::spin_for(
      [&] {
        const std::uint64_t got = received.load(std::memory_order_relaxed);
        while (got >= next_window && next_window <= kTotal) {
          stamps.push_back(rig::now_ns());
          next_window += kWindow;
        }
        return got >= kTotal;
      },
      "packets missing at the receiving side", std::chrono::seconds(120));
  for (auto& t : senders) t.join();
  std::vector<double> v;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    v.push_back(static_cast<double>(stamps[i] - stamps[i - 1]) / static_cast<double>(kWindow));
  }
  return v;
}

}  // namespace korva::bench::udp_rate
