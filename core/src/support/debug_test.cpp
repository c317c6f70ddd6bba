/*
 * Checks that a debug trace formats its arguments only when its level and target are enabled, and
 * what event it then emits. A formatter for a local argument type bumps a shared counter, which
 * each test resets before its trace and reads afterwards. The cases run with no logger, with a
 * capture in place, and with the real logger installed in a child process.
 */
#include "support/debug.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "support/process_test_util.hpp"

namespace korva {
namespace {

// An argument whose formatting is counted: a trace that formats anything while disabled
// shows up as a count above 0.
struct Counted {
  int value;
};
std::atomic<int> g_formatted{0};

}  // namespace
}  // namespace korva

// The specialization has to stand outside korva and ahead of the first trace that formats a
// Counted, so the namespaces are closed and reopened around it. Its parse comes from the int
// formatter it inherits.
template <>
struct fmt::formatter<korva::Counted> : fmt::formatter<int> {
  auto format(const korva::Counted& c, fmt::format_context& ctx) const {
    korva::g_formatted.fetch_add(1);
    return fmt::formatter<int>::format(c.value, ctx);
  }
};

namespace korva {
namespace {

using ::testing::HasSubstr;

TEST(PrintDebug, WithoutLoggerFormatsNothing) {
  g_formatted = 0;
  debug::print_debug("DEPCOUNT: node {} count {}", Counted{4}, Counted{2});
  EXPECT_EQ(g_formatted.load(), 0);
}

TEST(PrintDebug, EmitsTheTextAsTheOneMessageField) {
  g_formatted = 0;
  log::testing::Capture capture;
  debug::print_debug("Adding initial node: {} with id {} and factor {}", "src", Counted{1}, 8);
  // Only one of the three arguments is a Counted, so a single formatting pass counts 1; a second
  // pass would make it 2.
  EXPECT_EQ(g_formatted.load(), 1);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "korva_core::debug");
  EXPECT_EQ(events[0].message, "Adding initial node: src with id 1 and factor 8");
  EXPECT_TRUE(events[0].fields.empty());
}

// Through the installed logger, in a child process of its own: the count travels back as the
// exit status.
TEST(PrintDebug, FormatsOnlyWhenTheInstalledFilterPassesIt) {
  struct Case {
    const char* variable;  // nullptr: not set
    log::Level default_level;
    int formatted;
  };
  // The target's own entry outweighs the general level: "debug,korva_core::debug=info" formats
  // nothing although the default level is Debug too.
  const Case cases[] = {
      {nullptr, log::Level::Info, 0},
      {nullptr, log::Level::Debug, 1},
      {"info,korva_core::debug=debug", log::Level::Info, 1},
      {"debug,korva_core::debug=info", log::Level::Debug, 0},
      {"", log::Level::Debug, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "unset");
    // The environment change and the installed logger stay in the child, so no row sees what an
    // earlier one set.
    const auto result = test_util::run_in_child([&] {
      if (c.variable != nullptr)
        ::setenv(log::kFilterVariable, c.variable, 1);
      else
        ::unsetenv(log::kFilterVariable);
      log::install(c.default_level, false);
      g_formatted = 0;
      debug::print_debug("Creating node cache entry for node {} name {}", Counted{3}, "sink");
      return g_formatted.load();
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.formatted);
    if (c.formatted > 0) {
      EXPECT_THAT(result.out,
                  HasSubstr("DEBUG korva_core::debug: Creating node cache entry for node 3 name "
                            "sink\n"));
    } else {
      EXPECT_EQ(result.out, "");
    }
  }
}

}  // namespace
}  // namespace korva
