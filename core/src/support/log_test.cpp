/*
 * Tests the logger from its parts up to the whole: line layout, filter directives, writing through
 * a `Logger`, the installed logger, and captured events. Rows of a table drive the layout, filter
 * and installation tests, while the writing tests aim a `Logger` at a pipe or at redirected
 * standard output. Tests that need a known time stamp put it in `g_fixed_now`, which `fixed_clock`
 * hands to the formatter, so the variable must be set before the first line is formatted.
 * Installation can succeed once per process, so those tests run in children and judge their output
 * and exit status. The capture tests need no installed logger, because a live capture makes every
 * event enabled.
 */
#include "support/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "support/fatal.hpp"
#include "support/process_test_util.hpp"
#include "support/thread.hpp"

namespace korva::log {
namespace {

using test_util::run_in_child;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------------------
// Line layout

// The clock the formatter under test reads: a fixed time, or a clock that fails.
std::optional<WallTime> g_fixed_now;
// `WallClock` is a plain function pointer and can carry no state, so the time travels through a
// namespace variable. Nothing locks that variable: a test that logs from several threads sets it
// before it starts them.
std::optional<WallTime> fixed_clock() noexcept { return g_fixed_now; }

// 20240 whole days after the epoch make 1748736000 seconds; the remaining 29730 are 08:15:30.
constexpr WallTime kStrategyTime{1748765730, 123456};  // 2025-06-01T08:15:30.123456Z

// One event and the exact line it must give. Text fields only borrow their characters, so the rows
// use literals, which outlive the returned vector; display forms own their text.
struct LineCase {
  const char* name;
  bool colour;
  std::optional<WallTime> now;
  Level level;
  const char* target;
  std::optional<std::string_view> message;
  std::vector<Field> fields;
  std::string expected;
};

// Rows that need care when edited: the field with an embedded NUL passes its length, 13, because a
// plain C string would end at the NUL. Some literals are split in two, as in "\x1b" "f", since a
// hex escape would otherwise take the following f or b as another digit. The smallest 64-bit
// integer is written as -9223372036854775807 - 1 because its magnitude does not fit the signed
// type.
std::vector<LineCase> line_cases() {
  using namespace std::string_view_literals;
  // The stamp of `kStrategyTime`. Rows with another time spell out their own, such as second -1
  // with 999999 microseconds: microseconds count forward from the second, so this is one
  // microsecond before the epoch.
  const std::string ts = "2025-06-01T08:15:30.123456Z";
  // In colour each piece closes its own SGR code before the next one starts. The level's padding
  // lies inside its colour (" INFO" in green), while the blanks between pieces stay outside.
  const std::string dim_ts = "\x1b[2m" + ts + "\x1b[0m";
  // The target and its colon are dimmed separately, so there is a reset between them even though
  // both use the same code.
  const std::string dim_main = "\x1b[2mmain\x1b[0m\x1b[2m:\x1b[0m";
  return {
      {"strategy event",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       "Strategy: multi-slot-batch (default)"sv,
       {},
       ts + "  INFO main: Strategy: multi-slot-batch (default)\n"},
      {"strategy event in colour",
       true,
       kStrategyTime,
       Level::Info,
       "main",
       "Strategy: multi-slot-batch (default)"sv,
       {},
       dim_ts + " \x1b[32m INFO\x1b[0m " + dim_main + " Strategy: multi-slot-batch (default)\n"},
      {"clock fails",
       false,
       std::nullopt,
       Level::Info,
       "main",
       "Strategy: multi-slot-batch (default)"sv,
       {},
       "<unknown time>  INFO main: Strategy: multi-slot-batch (default)\n"},
      {"clock fails in colour",
       true,
       std::nullopt,
       Level::Info,
       "main",
       "x"sv,
       {},
       "\x1b[2m<unknown time>\x1b[0m \x1b[32m INFO\x1b[0m " + dim_main + " x\n"},
      {"levels are five wide",
       false,
       kStrategyTime,
       Level::Warn,
       "a::b",
       "w"sv,
       {},
       ts + "  WARN a::b: w\n"},
      {"TRACE in magenta",
       true,
       kStrategyTime,
       Level::Trace,
       "t",
       "m"sv,
       {},
       dim_ts + " \x1b[35mTRACE\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n"},
      {"DEBUG in blue",
       true,
       kStrategyTime,
       Level::Debug,
       "t",
       "m"sv,
       {},
       dim_ts + " \x1b[34mDEBUG\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n"},
      {"WARN in yellow",
       true,
       kStrategyTime,
       Level::Warn,
       "t",
       "m"sv,
       {},
       dim_ts + " \x1b[33m WARN\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n"},
      {"ERROR in red",
       true,
       kStrategyTime,
       Level::Error,
       "t",
       "m"sv,
       {},
       dim_ts + " \x1b[31mERROR\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n"},
      {"text field escapes quote, backslash, tab, NUL and ESC",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       "m"sv,
       {Field("path", std::string_view("a\"b\\c\td\0e\x1b"
                                       "f\r\n",
                                       13))},
       ts + "  INFO main: m path=\"a\\\"b\\\\c\\td\\0e\\u{1b}f\\r\\n\"\n"},
      {"text field escapes what is not printable",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       "m"sv,
       {Field("s", "\x7f|\xc2\x85|\xc2\xa0|\xe2\x80\x8b|\xc3\xa9|\xe6\x97\xa5| |~")},
       ts + "  INFO main: m s=\"\\u{7f}|\\u{85}|\\u{a0}|\\u{200b}|\xc3\xa9|\xe6\x97\xa5| |~\"\n"},
      {"bytes that are not UTF-8 show as U+FFFD",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       "a\xff"
       "b"sv,
       {Field("s", "\xc3(\xed\xa0\x80")},
       ts + "  INFO main: a\xef\xbf\xbd"
            "b s=\"\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"\n"},
      {"a truncated sequence shows as one U+FFFD",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       "a\xe2\x82"sv,
       {Field("s", "\xf0\x9f\x98|")},
       ts + "  INFO main: a\xef\xbf\xbd s=\"\xef\xbf\xbd|\"\n"},
      {"message escapes ESC, BEL, BS, FF, DEL and C1",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       "a\x1b[31m b\x07 c\x08 d\x0c e\x7f f\xc2\x9b g\xc2\x80"sv,
       {},
       ts + "  INFO main: a\\x1b[31m b\\x07 c\\x08 d\\x0c e\\x7f f\\u{9b} g\\u{80}\n"},
      {"message keeps line breaks, tabs and other text",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       "one\ttwo\nthree \"q\" \\ \xc3\xa9\x01"sv,
       {},
       ts + "  INFO main: one\ttwo\nthree \"q\" \\ \xc3\xa9\x01\n"},
      {"numbers, truth values, display forms",
       false,
       kStrategyTime,
       Level::Debug,
       "korva_core::runtime::threading",
       "resolution thread pinned"sv,
       {Field("thread_id", std::size_t{3}), Field("max", std::uint64_t{18446744073709551615u}),
        Field("delta", std::int64_t{-9223372036854775807 - 1}), Field("ok", true),
        Field("bad", false), Field("ratio", 0.1), Field("whole", 2.0), Field("tiny", 1e-7),
        Field("big", 1e20), Field("neg", -2.5f), Field("range", display("0-7"))},
       ts + " DEBUG korva_core::runtime::threading: resolution thread pinned thread_id=3 "
            "max=18446744073709551615 delta=-9223372036854775808 ok=true bad=false ratio=0.1 "
            "whole=2.0 tiny=0.0000001 big=100000000000000000000.0 neg=-2.5 range=0-7\n"},
      {"display forms get the message escape",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       "m"sv,
       {Field("d", display("x\x1by\"z\tw"))},
       ts + "  INFO main: m d=x\\x1by\"z\tw\n"},
      {"fields in colour",
       true,
       kStrategyTime,
       Level::Warn,
       "main",
       "m"sv,
       {Field("slot", 5), Field("name", "a")},
       dim_ts + " \x1b[33m WARN\x1b[0m " + dim_main +
           " m \x1b[3mslot\x1b[0m\x1b[2m=\x1b[0m5 \x1b[3mname\x1b[0m\x1b[2m=\x1b[0m\"a\"\n"},
      {"fields without a message",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       std::nullopt,
       {Field("a", 1), Field("b", "x")},
       ts + "  INFO main: a=1 b=\"x\"\n"},
      {"a field named message is bare",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       std::nullopt,
       {Field("slot", 1), Field("message", "done\x1b"), Field("n", 2)},
       ts + "  INFO main: slot=1 done\\x1b n=2\n"},
      {"no fields at all",
       false,
       kStrategyTime,
       Level::Info,
       "main",
       std::nullopt,
       {},
       ts + "  INFO main: \n"},
      {"epoch",
       false,
       WallTime{0, 0},
       Level::Info,
       "t",
       "m"sv,
       {},
       "1970-01-01T00:00:00.000000Z  INFO t: m\n"},
      {"before the epoch",
       false,
       WallTime{-1, 999999},
       Level::Info,
       "t",
       "m"sv,
       {},
       "1969-12-31T23:59:59.999999Z  INFO t: m\n"},
      {"leap day",
       false,
       WallTime{1709251199, 5},
       Level::Info,
       "t",
       "m"sv,
       {},
       "2024-02-29T23:59:59.000005Z  INFO t: m\n"},
      {"last second of year 9999",
       false,
       WallTime{253402300799, 0},
       Level::Info,
       "t",
       "m"sv,
       {},
       "9999-12-31T23:59:59.000000Z  INFO t: m\n"},
      {"year 10000",
       false,
       WallTime{253402300800, 0},
       Level::Info,
       "t",
       "m"sv,
       {},
       "10000-01-01T00:00:00.000000Z  INFO t: m\n"},
      {"year 0",
       false,
       WallTime{-62167219200, 0},
       Level::Info,
       "t",
       "m"sv,
       {},
       "0000-01-01T00:00:00.000000Z  INFO t: m\n"},
      {"year -1",
       false,
       WallTime{-62167219201, 0},
       Level::Info,
       "t",
       "m"sv,
       {},
       "-0001-12-31T23:59:59.000000Z  INFO t: m\n"},
      {"a time the calendar cannot hold",
       false,
       WallTime{INT64_MAX, 0},
       Level::Info,
       "t",
       "m"sv,
       {},
       "<unknown time>  INFO t: m\n"},
  };
}

// Compares whole lines, so a changed blank, reset code or line end fails the row. A new formatter
// is built for each row because colour is fixed at construction.
TEST(LineFormat, LaysOutEveryPieceByteForByte) {
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.name);
    g_fixed_now = c.now;
    const Formatter formatter(c.colour, &fixed_clock);
    // `format` appends to its buffer; the text already there shows that it neither clears nor
    // overwrites what the caller holds.
    std::string line = "kept:";
    formatter.format(line, c.level, c.target, c.message, c.fields);
    EXPECT_EQ(line, "kept:" + c.expected);
  }
}

// Uses the default clock, so only the shape of the stamp can be checked, not its value.
TEST(LineFormat, SystemClockGivesTodaysStamp) {
  const Formatter formatter(false);
  std::string line;
  formatter.format(line, Level::Info, "main", "m", {});
  // `regex_match` must cover the entire line, and the raw string contains a real line break before
  // its closing quote. A missing line end or any extra text therefore fails.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\d\.\d{6}Z  INFO main: m
)"))) << line;
}

// ---------------------------------------------------------------------------------------
// Filter

struct Probe {
  Level level;
  const char* target;
  bool passes;
};

// One value of the filter variable with the events to try against it. A null `variable` and an
// empty one differ: null leaves the default level in force, while "" passes nothing, not even an
// error.
struct FilterCase {
  const char* variable;  // nullptr: not set
  Level default_level;
  std::vector<Probe> probes;
};

// Each rule of the directive list is shown by a probe that would turn out differently without it.
// In "korva_core=trace,korva_core::runtime=warn" the longer prefix decides although it is the
// stricter one, so INFO from korva_core::runtime::init is rejected while TRACE from
// korva_core::graph passes.
TEST(Filter, DirectivesDecideWhichEventsPass) {
  // Invalid rows are recognised by the default level taking over. With "info,main=" and default
  // WARN, INFO from main is rejected, which shows that the valid "info" was dropped along with the
  // bad directive.
  const FilterCase cases[] = {
      {nullptr,
       Level::Info,
       {{Level::Info, "main", true}, {Level::Error, "x", true}, {Level::Debug, "main", false}}},
      {nullptr, Level::Debug, {{Level::Debug, "main", true}, {Level::Trace, "main", false}}},
      {"", Level::Debug, {{Level::Error, "main", false}, {Level::Error, "", false}}},
      {" , ", Level::Info, {{Level::Error, "main", false}}},
      {"debug",
       Level::Info,
       {{Level::Debug, "korva_core::graph", true}, {Level::Trace, "korva_core::graph", false}}},
      {"warn,korva_core::runtime=debug",
       Level::Info,
       {{Level::Debug, "korva_core::runtime::threading", true},
        {Level::Debug, "korva_core::runtime", true},
        {Level::Trace, "korva_core::runtime", false},
        {Level::Info, "korva_core::graph", false},
        {Level::Warn, "korva_core::graph", true},
        {Level::Info, "main", false}}},
      {"korva_core=trace,korva_core::runtime=warn",
       Level::Info,
       {{Level::Trace, "korva_core::graph", true},
        {Level::Info, "korva_core::runtime::init", false},
        {Level::Warn, "korva_core::runtime::init", true},
        {Level::Error, "main", false}}},
      {"debug,bogus=loud",
       Level::Info,
       {{Level::Debug, "main", false}, {Level::Info, "main", true}}},
      {"debug,bogus=loud", Level::Debug, {{Level::Debug, "main", true}}},
      {"off", Level::Debug, {{Level::Error, "main", false}}},
      {"off,main=error", Level::Info, {{Level::Error, "main", true}, {Level::Error, "x", false}}},
      {" INFO , main = Debug ",
       Level::Error,
       {{Level::Debug, "main", true}, {Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"debug,warn", Level::Info, {{Level::Info, "main", false}, {Level::Warn, "main", true}}},
      {"main=debug,main=error",
       Level::Info,
       {{Level::Warn, "main", false}, {Level::Error, "main", true}}},
      {"info,", Level::Error, {{Level::Info, "main", true}}},
      {"bogus", Level::Info, {{Level::Info, "main", true}, {Level::Debug, "main", false}}},
      {"info,main=", Level::Warn, {{Level::Info, "main", false}, {Level::Warn, "main", true}}},
      {"=debug", Level::Warn, {{Level::Debug, "main", false}}},
      {"main[x]=debug", Level::Warn, {{Level::Debug, "main", false}}},
      {"main=debug=x", Level::Warn, {{Level::Debug, "main", false}}},
  };
  for (const FilterCase& c : cases) {
    // Takes the value as an argument, so the environment of the test process plays no part here.
    const Filter filter = Filter::from_variable(c.variable, c.default_level);
    for (const Probe& p : c.probes) {
      // Quotes surround a value that is set, so in a failure message an empty one reads "" and a
      // null one reads unset.
      SCOPED_TRACE(fmt::format("KORVA_LOG={} default {} event {} {}",
                               c.variable ? fmt::format("\"{}\"", c.variable) : "unset",
                               static_cast<int>(c.default_level), static_cast<int>(p.level),
                               p.target));
      EXPECT_EQ(filter.enabled(p.level, p.target), p.passes);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Writing

struct Pipe {
  // -1 marks an end that is closed or was never opened.
  int read = -1;
  int write = -1;
  // When the pipe cannot be made both ends stay -1, which a test can check before it goes on.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    // The member becomes -1 as the descriptor is closed, so closing again, as the destructor does,
    // has no effect. Otherwise a second close could hit an unrelated descriptor that had since
    // been given the same number.
    if (read >= 0) ::close(std::exchange(read, -1));
  }
  void close_write() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
  // Everything until the writer closes, or until nothing comes for `idle` (a hung writer).
  std::string drain(std::chrono::seconds idle = std::chrono::seconds(30)) {
    std::string text;
    pollfd p{read, POLLIN, 0};
    // The limit is in milliseconds, 30000 by default, and starts anew before every read, so it
    // bounds silence and not the total time. A closed writer also wakes the poll; the read then
    // returns 0 and ends the loop. A caller that holds the last write end must close it first, or
    // it waits out the whole limit.
    while (::poll(&p, 1, static_cast<int>(idle.count() * 1000)) > 0) {
      char buffer[1 << 16];
      const ssize_t n = ::read(read, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
};

// Lines longer than the pipe's atomic write size (4096 bytes) are in the mix: only the lock
// keeps those whole, the kernel does not.
TEST(Logger, ConcurrentLinesStayWholeAndInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 10'000;
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  std::string text;
  {
    Logger logger(Filter::at_level(Level::Info), Formatter(false, &fixed_clock), pipe.write);
    // Set before any writer starts, since the writers read it without a lock.
    g_fixed_now = kStrategyTime;
    // The pipe must be emptied while the writers run. One event in ten carries 6000 bytes of
    // padding, 8000 events or 48 MB in all, far more than a pipe holds; without a reader the
    // writers would block and their joins would never return.
    std::thread reader([&] { text = pipe.drain(); });
    // The fields only borrow this text, so it has to outlive the writers; they are joined before
    // the block ends.
    const std::string long_text(6000, 'x');
    std::vector<thread::Thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      auto spawned = thread::spawn(fmt::format("writer-{}", t), thread::kRuntimeStackSize, [&, t] {
        for (int i = 0; i < kEvents; ++i) {
          const Field fields[] = {Field("thread", t), Field("seq", i),
                                  Field("pad", i % 10 == 0 ? std::string_view(long_text) : "")};
          logger.write(Level::Info, "stress", "event", fields);
        }
      });
      ASSERT_TRUE(spawned.has_value()) << spawned.error();
      writers.push_back(std::move(*spawned));
    }
    // The order matters: the writers finish first, then closing the write end gives the reader its
    // end of file, and only after the reader's join may this thread look at `text`. Joining the
    // reader before the close would leave it waiting until its idle limit.
    for (auto& w : writers) w.join();
    pipe.close_write();
    reader.join();
  }

  // Parsed by hand: std::regex over 80,000 lines takes seconds.
  const std::string_view prefix = "2025-06-01T08:15:30.123456Z  INFO stress: event thread=";
  // The sequence number expected next from each thread.
  std::vector<int> next(kThreads, 0);
  std::size_t lines = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "unterminated last line";
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // Called only when an assertion fails, since the streamed message is not evaluated otherwise.
    // It shows what is left of the line at that point, cut to 200 characters.
    const auto broken = [&] { return fmt::format("broken line {}: {:.200}", lines, line); };
    ASSERT_TRUE(line.starts_with(prefix)) << broken();
    line.remove_prefix(prefix.size());
    int t = -1;
    int seq = -1;
    auto [p1, e1] = std::from_chars(line.data(), line.data() + line.size(), t);
    ASSERT_TRUE(e1 == std::errc() && t >= 0 && t < kThreads) << broken();
    line.remove_prefix(static_cast<std::size_t>(p1 - line.data()));
    ASSERT_TRUE(line.starts_with(" seq=")) << broken();
    line.remove_prefix(5);
    auto [p2, e2] = std::from_chars(line.data(), line.data() + line.size(), seq);
    ASSERT_TRUE(e2 == std::errc()) << broken();
    line.remove_prefix(static_cast<std::size_t>(p2 - line.data()));
    // The padding is worked out again from the parsed number, so a line mixed with pieces of
    // another one fails even when its beginning looks right.
    const std::string pad = seq % 10 == 0 ? std::string(6000, 'x') : std::string();
    ASSERT_EQ(line, " pad=\"" + pad + "\"") << broken();
    // Equality with the expected number rules out lost, repeated and swapped lines within one
    // thread. Nothing is asked of the order between threads.
    ASSERT_EQ(seq, next[t]) << "thread " << t;
    ++next[t];
    ++lines;
  }
  // Needed besides the loop, which cannot notice lines missing from the end of a thread's run: 8
  // threads times 10,000 events must give 80,000 lines.
  EXPECT_EQ(lines, std::size_t{kThreads * kEvents});
}

// The gtest process keeps SIGPIPE at its default, which would end it on the first write to a
// pipe without reader if the logger let the signal through.
TEST(Logger, LineToClosedPipeIsLostWithDiagnostic) {
  // Must come before the logger is built, because the logger notes at construction whether SIGPIPE
  // is ignored.
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  Pipe out;
  Pipe diagnostics;
  // With the only read end closed, each write to the pipe fails with a broken pipe.
  out.close_read();
  Logger logger(Filter::at_level(Level::Info), Formatter(false), out.write, diagnostics.write);
  for (int i = 0; i < 3; ++i) logger.write(Level::Info, "main", "lost", {});
  // The diagnostics are read on this same thread, so the write end is closed first to give `drain`
  // an end of file.
  diagnostics.close_write();
  // Three lost lines give three diagnostics: repeats are not merged, and a failed write does not
  // stop later attempts.
  EXPECT_EQ(diagnostics.drain(),
            "korva: log line lost: Broken pipe (os error 32)\n"
            "korva: log line lost: Broken pipe (os error 32)\n"
            "korva: log line lost: Broken pipe (os error 32)\n");
  sigset_t pending;
  // A SIGPIPE that was held back during the write but never consumed would not have ended the
  // process yet, so it has to be looked for.
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the write's SIGPIPE was left pending";
}

TEST(Logger, LinesOnStandardOutputFollowWhatStdioHolds) {
  test_util::TempDir dir;
  const std::string path = dir.file("out");
  {
    test_util::StdoutToFile to_file(path);
    g_fixed_now = kStrategyTime;
    Logger logger(Filter::at_level(Level::Info), Formatter(false, &fixed_clock));
    // Has no line end and no flush, so stdio may still hold it when the logger writes to the
    // descriptor. If the logger did not flush first, the log line could land in the file ahead of
    // "partial ".
    std::fputs("partial ", stdout);
    logger.write(Level::Info, "main", "line", {});
    std::fputs("after\n", stdout);
  }
  EXPECT_EQ(test_util::read_file(path),
            "partial 2025-06-01T08:15:30.123456Z  INFO main: line\nafter\n");
}

// ---------------------------------------------------------------------------------------
// The installed logger, in a child process of its own (it can be installed once per process)

struct InstallCase {
  const char* name;
  const char* variable;  // nullptr: not set
  Level default_level;
  bool colour;
  // Substrings, not whole lines, because the installed logger stamps lines with the real time.
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(Install, FilterAndColourComeFromTheSettings) {
  const InstallCase cases[] = {
      {"defaults to info",
       nullptr,
       Level::Info,
       false,
       {"  INFO main: Strategy: multi-slot-batch (default)\n", " WARN korva_core::x: w\n"},
       {"starting graph initialization", "\x1b["}},
      {"debug by default level",
       nullptr,
       Level::Debug,
       false,
       {"DEBUG main: starting graph initialization\n"},
       {}},
      {"colour on a pipe when asked",
       nullptr,
       Level::Info,
       true,
       {"\x1b[32m INFO\x1b[0m \x1b[2mmain\x1b[0m\x1b[2m:\x1b[0m Strategy"},
       {}},
      {"set but empty: nothing", "", Level::Debug, false, {}, {"main", "korva_core"}},
      {"invalid directive: default level applies",
       "error,bogus=loud",
       Level::Debug,
       false,
       {"DEBUG main: starting graph initialization\n", " INFO main: Strategy"},
       {}},
      {"most specific directive wins",
       "warn,main=debug",
       Level::Info,
       false,
       {"DEBUG main: starting graph initialization\n", " WARN korva_core::x: w\n"},
       {"korva_core::x: i"}},
  };
  for (const InstallCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The child also confines the change to the environment, so no row affects the next.
    const auto result = run_in_child([&] {
      if (c.variable != nullptr)
        ::setenv(kFilterVariable, c.variable, 1);
      else
        ::unsetenv(kFilterVariable);
      // Comes after the variable is set or removed, since installation takes the filter from it.
      // Removing it keeps a value inherited from the surrounding shell from deciding the "not set"
      // rows.
      install(c.default_level, c.colour);
      debug("main", "starting graph initialization");
      info("main", "Strategy: {} (default)", "multi-slot-batch");
      info("korva_core::x", "i");
      warn("korva_core::x", "w");
      return 0;
    });
    ASSERT_TRUE(result.exited && result.status == 0) << result.err;
    for (const auto& text : c.present) EXPECT_THAT(result.out, HasSubstr(text));
    for (const auto& text : c.absent) EXPECT_THAT(result.out, Not(HasSubstr(text)));
    // A row that expects nothing demands empty output; its list of absent texts alone would let
    // other output through.
    if (c.present.empty()) {
      EXPECT_EQ(result.out, "");
    }
  }
}

// The first installation stands outside the `try`, so status 7 can only come from the second one;
// 0 would mean that it was accepted.
TEST(Install, SecondInstallationIsFatal) {
  const auto result = run_in_child([] {
    install(Level::Info, false);
    try {
      install(Level::Debug, true);
    } catch (const FatalError& error) {
      std::fputs(error.what(), stderr);
      return 7;
    }
    return 0;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.err, "Unable to install global subscriber");
}

TEST(Install, ClosedStandardOutputDoesNotEndTheRun) {
  const auto result = run_in_child([] {
    ::signal(SIGPIPE, SIG_DFL);  // as a host that does not ignore it would leave it
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    // Installed after SIGPIPE has its default action and descriptor 1 is the pipe without a
    // reader, so the logger starts out in the conditions under test.
    install(Level::Info, false);
    for (int i = 0; i < 3; ++i) info("main", "line {}", i);
    // Reaching this line shows that the three failed writes returned to the caller. Its place
    // after the diagnostics shows that each of those was written during its own call.
    std::fputs("still running\n", stderr);
    return 0;
  });
  ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "korva: log line lost: Broken pipe (os error 32)\n"
            "korva: log line lost: Broken pipe (os error 32)\n"
            "korva: log line lost: Broken pipe (os error 32)\n"
            "still running\n");
}

// ---------------------------------------------------------------------------------------
// Capture

TEST(Capture, KeepsLevelTargetMessageAndFieldsInOrder) {
  testing::Capture capture;
  // The literals pick the field constructors: 3u is stored as unsigned, -1 as signed, `true` as a
  // truth value. The name with a quote in it shows that a capture keeps texts unescaped, unlike a
  // formatted line.
  warn("korva_core::runtime::slot_management",
       {{"slot", 3u},
        {"delta", -1},
        {"ok", true},
        {"ratio", 0.5},
        {"name", "a\"b"},
        {"range", display(12)}},
       "Failed to finish slot {} timing: {}", 3, "broken");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "korva_core::runtime::slot_management");
  EXPECT_EQ(events[0].message, "Failed to finish slot 3 timing: broken");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"slot", "3"},    {"delta", "-1"},  {"ok", "true"},
      {"ratio", "0.5"}, {"name", "a\"b"}, {"range", "12"}};
  EXPECT_EQ(events[0].fields, fields);
  EXPECT_EQ(events[0].field("ok"), "true");
  // An absent field gives nullopt, which a test can tell from a field whose text is empty.
  EXPECT_EQ(events[0].field("missing"), std::nullopt);
}

// A value whose display form logs an event of its own while the outer message is formatted
// into the thread's message buffer.
struct LogsWhileShown {
  int value;
};

}  // namespace
}  // namespace korva::log

// A specialization of `fmt::formatter` cannot be declared inside `korva::log`, so the namespaces
// close above and open again below. It has to precede the first event that formats the type.
// Parsing of the format specification is inherited from the `int` formatter.
template <>
struct fmt::formatter<korva::log::LogsWhileShown> : fmt::formatter<int> {
  auto format(const korva::log::LogsWhileShown& v, format_context& ctx) const {
    // Runs when the outer message already has its beginning, "outer ", in the thread's buffer. If
    // the nested event used the same buffer, one text would damage the other.
    korva::log::info("main", "inner {} of a longer message than any short string holds", v.value);
    return fmt::format_to(ctx.out(), "[{}]", v.value);
  }
};

namespace korva::log {
namespace {

// An event whose message is formatted while another is: each keeps its own text.
TEST(Capture, MessageFormattedInsideAnotherKeepsBothWhole) {
  testing::Capture capture;
  info("main", "outer {} then {}", LogsWhileShown{7}, "tail");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  // The inner event comes first: the outer one is written only when its message is complete, and
  // the inner one has been logged by then.
  EXPECT_EQ(events[0].message, "inner 7 of a longer message than any short string holds");
  EXPECT_EQ(events[1].message, "outer [7] then tail");
}

}  // namespace
}  // namespace korva::log
