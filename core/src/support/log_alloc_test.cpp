// An enabled event allocates nothing once its thread has written one as long: the message and
// the line are formatted into buffers of the thread that keep their capacity. Every allocation
// of the process is counted by the shared counting allocator, so this test lives in its own
// executable; the sanitizers bring their own allocator, and there it skips. The logger is
// installed once per process, so each case runs in a child of its own.
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "support/debug.hpp"
#include "support/log.hpp"
#include "support/process_test_util.hpp"

namespace korva::log {
namespace {

constexpr std::string_view kTarget = "korva_core::runtime::slot_management";

// Longer than the message buffer's inline part, so its heap capacity is what is kept.
const std::string kLongText(2000, 'x');

struct EventCase {
  const char* name;
  std::function<void(std::uint64_t)> event;  // writes one event; the argument varies per call
};

TEST(EnabledEvent, AllocatesNothingAfterTheFirst) {
  if (!test_support::kCountingAllocator) GTEST_SKIP() << "sanitizer allocator";
  const EventCase cases[] = {
      {"fields and a message longer than a short string",
       [](std::uint64_t i) {
         info(kTarget,
              {{"slot", i % 4}, {"completed", i}, {"active", 1u}, {"total", i + 1}, {"max", 1000u}},
              "slot completed stream, starting new");
       }},
      {"formatted arguments",
       [](std::uint64_t i) {
         info("main", "Strategy: {} (default) after {} streams", "multi-slot-batch", i);
       }},
      {"fields only",
       [](std::uint64_t i) {
         warn(kTarget, {{"stream", i}, {"reason", "duplicate index"}});
       }},
      {"message beyond the inline buffer",
       [](std::uint64_t i) { info("main", "{} {}", kLongText, i); }},
      {"developer trace",
       [](std::uint64_t i) {
         debug::print_debug(
             "RESET slot {} counters: slot_pending_tasks={}, slot_pending_cond_tasks={}", i % 4, i,
             0);
       }},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = test_util::run_in_child([&] {
      ::unsetenv(kFilterVariable);
      install(Level::Debug, false);
      c.event(1000);  // the first event of the thread grows its buffers
      const auto before = test_support::allocation_counts().allocations;
      for (std::uint64_t i = 0; i < 200; ++i) c.event(i);
      const auto after = test_support::allocation_counts().allocations;
      std::fprintf(stderr, "%llu", static_cast<unsigned long long>(after - before));
      return 0;
    });
    ASSERT_TRUE(result.exited && result.status == 0) << result.err;
    EXPECT_EQ(result.err, "0") << "allocations in 200 events";
    // Every event reached the output.
    std::size_t lines = 0;
    for (char ch : result.out) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 201u);
  }
}

}  // namespace
}  // namespace korva::log
