// One cell written over and over by several threads at once, String and inline values mixed,
// while readers copy it: every value read is one that some writer wrote, its kind and
// payload together (no state code of one write paired with the payload of another), and no
// heap-held value is freed under a reader (ASan) or read without ordering (TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/result_map.hpp"

namespace korva::runtime {
namespace {

constexpr int kWriters = 4;
constexpr int kReaders = 8;
constexpr int kWritesPerWriter = 40'000;
constexpr auto kDeadline = std::chrono::seconds(120);

// The values writer w writes, chosen so that any state code read with another write's
// payload word rebuilds a value outside this set: the low bytes of every payload differ per
// kind.
CmTypes written_value(int writer, int k) {
  switch (k % 6) {
    case 0:
      return CmTypes::make_i8(static_cast<std::int8_t>(-100 - writer));  // low byte 0x9C..0x99
    case 1:
      return CmTypes::make_u32(4'000'000'000u + static_cast<std::uint32_t>(writer));
    case 2:
      return CmTypes::make_i16(static_cast<std::int16_t>(-300 - writer));
    case 3: {
      const std::uint64_t bits = 0x7FF8'0000'0000'0000ull | (0xA5ull << 8) | std::uint64_t(writer);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return CmTypes::make_f64(d);  // a NaN with a payload
    }
    case 4:
      return CmTypes::make_bool(false);
    default:
      return CmTypes::make_string("writer " + std::to_string(writer) + " value " +
                                  std::to_string(k));
  }
}

// Empty when the value is one of the written ones, else what is wrong with it.
std::string check_read(const CmTypes& v) {
  const KorvaValue& r = v.raw();
  switch (v.kind()) {
    case Kind::I8: {
      const int x = static_cast<std::int8_t>(r.byte1);
      if (x <= -100 && x > -100 - kWriters) return {};
      break;
    }
    case Kind::U32:
      if (r.bytes4 >= 4'000'000'000u && r.bytes4 < 4'000'000'000u + kWriters) return {};
      break;
    case Kind::I16: {
      const int x = static_cast<std::int16_t>(r.bytes2);
      if (x <= -300 && x > -300 - kWriters) return {};
      break;
    }
    case Kind::F64:
      if ((r.bytes8 & ~std::uint64_t{0xFF}) == (0x7FF8'0000'0000'0000ull | (0xA5ull << 8)) &&
          (r.bytes8 & 0xFF) < kWriters) {
        return {};
      }
      break;
    case Kind::Bool:
      if (r.byte1 == 0) return {};
      break;
    case Kind::String: {
      int w = -1, k = -1;
      const std::string text(*v.as_str());
      char tail = 0;
      if (std::sscanf(text.c_str(), "writer %d value %d%c", &w, &k, &tail) == 2 && w >= 0 &&
          w < kWriters && k % 6 == 5 && text == *written_value(w, k).as_str()) {
        return {};
      }
      break;
    }
    default:
      break;
  }
  return v.debug_text();
}

// Runs `bodies` on threads and joins them; a thread still running after the deadline fails
// the test and ends the process, since it cannot be joined.
void run_all(std::vector<std::function<void()>> bodies, std::atomic<bool>& stop_readers,
             int writers) {
  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < static_cast<int>(bodies.size()); ++i) {
    threads.emplace_back([&, i, body = std::move(bodies[i])] {
      body();
      if (i < writers) writers_done.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (writers_done.load() < writers) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "writers still running after %lld s\n",
                   static_cast<long long>(kDeadline.count()));
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_readers.store(true);
  for (auto& t : threads) t.join();
}

struct Scenario {
  const char* name;
  bool with_reinit;  // one more thread empties the cell's row all the time
};
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class ResultMapStress : public ::testing::TestWithParam<Scenario> {};

TEST_P(ResultMapStress, EveryReadIsAWrittenValue) {
  const std::uint64_t factors[] = {2, 1};
  LockFreeResultMap map(factors, 2);
  NodeInfo target;
  target.slot = 1;
  target.node = 1;
  target.index = 0;
  NodeInfo neighbour;  // same row: emptied by the reinit, written by nobody else
  neighbour.slot = 1;
  neighbour.node = 0;
  neighbour.index = 1;

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0}, present{0};
  std::vector<std::string> bad(kReaders);
  std::vector<std::function<void()>> bodies;
  for (int w = 0; w < kWriters; ++w) {
    bodies.emplace_back([&, w] {
      for (int k = 0; k < kWritesPerWriter; ++k) map.set(target, written_value(w, k + w));
    });
  }
  int writers = kWriters;
  if (GetParam().with_reinit) {
    ++writers;
    bodies.emplace_back([&] {
      for (int k = 0; k < kWritesPerWriter; ++k) {
        if (k % 4 == 0) map.set(neighbour, CmTypes::make_string("neighbour"));
        map.reinit_slot(1);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    bodies.emplace_back([&, r] {
      std::uint64_t n = 0, seen = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        ++n;
        const auto v = map.get(target);
        if (!v) continue;
        ++seen;
        if (std::string why = check_read(*v); !why.empty() && bad[r].empty()) bad[r] = why;
        if (r % 2 == 0) (void)map.is_present(target.slot, target.node, target.index);
      }
      reads.fetch_add(n);
      present.fetch_add(seen);
    });
  }
  // Writers first in `bodies`, the reinit thread right after them: both count as writers.
  run_all(std::move(bodies), stop, writers);

  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(bad[r], "") << "reader " << r;
  EXPECT_GT(present.load(), 0u);
  // Once every writer is done the cell holds one written value, or nothing after a reinit;
  // its presence and its value agree.
  const auto last = map.get(target);
  EXPECT_EQ(last.has_value(), map.is_present(target.slot, target.node, target.index));
  if (!GetParam().with_reinit) {
    ASSERT_TRUE(last.has_value());
  }
  if (last) {
    EXPECT_EQ(check_read(*last), "");
  }
  std::printf("%s: %llu reads, %llu found a value\n", GetParam().name,
              static_cast<unsigned long long>(reads.load()),
              static_cast<unsigned long long>(present.load()));
}

INSTANTIATE_TEST_SUITE_P(Cells, ResultMapStress,
                         ::testing::Values(Scenario{"overwrites", false},
                                           Scenario{"overwrites_and_reinit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::runtime
