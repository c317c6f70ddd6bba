/*
 * Checks the command line through `parse`, which returns texts and status as data, so no process
 * has to be started. Four parameterised suites cover help and version, the program name, accepted
 * values and usage errors, and a few single tests cover the defaults and the full option list.
 * Expected `Args` are written out by hand instead of being taken from the parser's table, so a
 * wrong row there shows as a mismatch. Error texts are rebuilt by small helpers that assume the
 * program name "main", which `parse_line` puts in front.
 */
#include "bin/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_test_util.hpp"

namespace korva::cli {

// Shows every field on a failed comparison, so a value that landed in the wrong field is
// visible at once.
void PrintTo(const Args& a, std::ostream* os) {
  // Values are quoted and a missing one is the bare word absent, so an empty text and no text look
  // different. A new field of `Args` has to be added to the output below, or a mismatch in it
  // would fail with two identical printouts.
  auto opt = [](const auto& o) {
    std::ostringstream s;
    if (o) {
      s << '"' << *o << '"';
    } else {
      s << "absent";
    }
    return s.str();
  };
  *os << "{json=\"" << a.json << "\" dylib=\"" << a.dylib << "\" workers=" << a.workers
      << " core_offset=" << a.core_offset << " system_threads=" << a.system_threads
      << " receiver_threads=" << a.receiver_threads << " max_runtime=" << a.max_runtime
      << " output=\"" << a.output << "\" fifo=" << a.fifo << " custom=" << a.custom
      << " inits=" << a.inits << " debug=" << a.debug << " slots=" << a.slots
      << " max_streams=" << a.max_streams << " timing=" << opt(a.timing)
      << " dump_state=" << opt(a.dump_state) << " record=" << a.record
      << " record_stream=" << opt(a.record_stream) << " use_rdtsc=" << a.use_rdtsc
      << " batching_size=" << a.batching_size << " batching_limit=" << a.batching_limit
      << " slot_priority=" << a.slot_priority << " coalesce_barriers=" << a.coalesce_barriers
      << " inline_continuation=" << a.inline_continuation << " no_fanout_bulk=" << a.no_fanout_bulk
      << " exclude_streams=" << a.exclude_streams << " report=" << opt(a.report)
      << " batch_queue_capacity=" << a.batch_queue_capacity
      << " spin_iterations=" << a.spin_iterations
      << " sched_flush_threshold=" << a.sched_flush_threshold
      << " socket_recv_buf_bytes=" << a.socket_recv_buf_bytes
      << " recv_pool_size=" << a.recv_pool_size
      << " spin_wait_spin_iters=" << a.spin_wait_spin_iters
      << " spin_wait_yield_iters=" << a.spin_wait_yield_iters
      << " spin_wait_park_ns=" << a.spin_wait_park_ns << " resolution_strategy=\""
      << a.resolution_strategy << "\"}";
}

// GoogleTest finds these printers by argument-dependent lookup, so they stand in the namespace of
// the printed types and not in the unnamed one below.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{status=" << o.exit_status << " out=\"" << o.out << "\" err=\"" << o.err << "\"}";
}

namespace {

// Opens with a newline, which makes the blank line before the hint, after either a usage line or a
// message.
constexpr char kMoreInfo[] = "\nFor more information, try '--help'.\n";
// Holds for the program name "main" and spells out the required options by hand; making another
// option required changes this text.
constexpr char kUsage[] = "Usage: main [OPTIONS] --json <FILE> --dylib <FILE>\n";

// The first word is the program name, as in the real argument list. The views borrow from `words`,
// which is enough because the result of `parse` owns its texts.
std::expected<Args, Outcome> parse_words(const std::vector<std::string>& words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return parse(views);
}

// The command line as typed after the program name "main".
std::expected<Args, Outcome> parse_line(std::vector<std::string> args) {
  // `parse` takes the first entry as the program name and starts reading at the second, so without
  // this the first option under test would be skipped.
  args.insert(args.begin(), "main");
  return parse_words(args);
}

std::vector<std::string> with_required(std::vector<std::string> args) {
  // The required pair goes in front, so the arguments under test are read after it. A case that
  // names `--json` or `--dylib` itself would fail as a repeat and must not use this.
  args.insert(args.begin(), {"--json", "g.json", "--dylib", "lib.so"});
  return args;
}

// The fields as the declaration gives them, written out independently of the parser's table.
Args documented_defaults() {
  // Flags and optional fields are not set here, since a fresh `Args` has them false and absent.
  // The two file names are not defaults but the values that `with_required` supplies.
  Args a;
  a.json = "g.json";
  a.dylib = "lib.so";
  a.workers = 1;
  a.core_offset = 1;
  a.system_threads = 1;
  a.receiver_threads = 1;
  a.max_runtime = 0;
  a.output = "stdout";
  a.slots = 1;
  a.max_streams = 1;
  a.batching_size = 1;
  a.batching_limit = 10;
  a.exclude_streams = 0;
  a.batch_queue_capacity = 65536;
  a.spin_iterations = 32;
  a.sched_flush_threshold = 32;
  a.socket_recv_buf_bytes = 16777216;
  a.recv_pool_size = 1024;
  a.spin_wait_spin_iters = 64;
  a.spin_wait_yield_iters = 256;
  a.spin_wait_park_ns = 100;
  a.resolution_strategy = "multi-slot-batch";
  return a;
}

std::string golden_help() {
  // The file holds the help for a program named "main" and is compared byte for byte, so a changed
  // help text, default or table order needs a new file. KORVA_SOURCE_DIR must be a string literal,
  // as it is joined to the path at compile time.
  return test_util::read_file(KORVA_SOURCE_DIR "/core/src/bin/cli_help.golden");
}

std::string error_text(const std::string& message, bool usage) {
  // Follows the layout of `usage_error`: the message, then with `usage` a blank line and the usage
  // line, then a blank line and the hint. The last newline of kUsage and the first of kMoreInfo
  // together make that second blank line.
  return "error: " + message + "\n" + (usage ? std::string("\n") + kUsage : "") + kMoreInfo;
}

// ---- help and version ---------------------------------------------------------------------

struct InfoCase {
  // Becomes the last part of the test's name, where GoogleTest takes letters, digits and
  // underscores, and must be unique within the suite.
  std::string name;
  std::vector<std::string> args;
  bool help;  // else version

  friend void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }
};

class HelpAndVersion : public testing::TestWithParam<InfoCase> {};

TEST_P(HelpAndVersion, PrintsOnStandardOutputAndSucceeds) {
  const InfoCase& c = GetParam();
  const std::string expected = c.help ? golden_help() : "korva-core 1.1.0\n";
  // Stops with a clear reason when the golden text is empty, instead of failing later on a long
  // comparison.
  ASSERT_FALSE(expected.empty()) << "golden help file missing";
  auto parsed = parse_line(c.args);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), (Outcome{0, expected, ""}));
}

// The cases fix what wins: help and version act where they stand, so faults after them are not
// reached, and of the two the one typed first is answered. One case supplies the required options;
// the others show that leaving them out does not stop help or version. In help_after_valid_options
// the earlier options are read and then dropped.
INSTANTIATE_TEST_SUITE_P(
    Cli, HelpAndVersion,
    testing::Values(
        InfoCase{"long_help", {"--help"}, true}, InfoCase{"short_help", {"-h"}, true},
        InfoCase{"help_after_valid_options", {"--workers=3", "--fifo", "-h"}, true},
        InfoCase{"help_before_bad_value", {"--help", "--workers=abc"}, true},
        InfoCase{"help_before_unknown_option", {"--help", "--nope"}, true},
        InfoCase{"help_before_invalid_utf8", {"--help", "\xff"}, true},
        InfoCase{"help_with_required_given", {"--json", "g", "--dylib", "d", "--help"}, true},
        InfoCase{"short_version", {"-V"}, false}, InfoCase{"long_version", {"--version"}, false},
        InfoCase{"version_before_help", {"--version", "--help"}, false},
        InfoCase{"help_before_version", {"--help", "-V"}, true}),
    [](const auto& info) { return info.param.name; });

// ---- program name ---------------------------------------------------------------------------

struct NameCase {
  std::string name;
  std::string argv0;
  std::string shown;

  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class ProgramName : public testing::TestWithParam<NameCase> {};

TEST_P(ProgramName, UsageLinesShowLastPathComponentOrCommandName) {
  const NameCase& c = GetParam();
  EXPECT_EQ(program_name(c.argv0), c.shown);
  const std::string usage = "Usage: " + c.shown + " [OPTIONS] --json <FILE> --dylib <FILE>\n";

  auto help = parse_words({c.argv0, "--help"});
  ASSERT_FALSE(help.has_value());
  // The search includes the line breaks around the usage line, so it must stand alone between the
  // description and the option list.
  EXPECT_NE(help.error().out.find("\n\n" + usage + "\nOptions:\n"), std::string::npos)
      << help.error().out;

  // No options at all makes the required ones missing, a fault whose text carries the usage line.
  auto missing = parse_words({c.argv0});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().err.find("\n\n" + usage + "\n"), std::string::npos)
      << missing.error().err;

  // The version line names the command and not the program, so it stays the same whatever the
  // path.
  auto version = parse_words({c.argv0, "-V"});
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().out, "korva-core 1.1.0\n");
}

// Besides plain paths the list covers the ways to lose the name. "/" becomes empty once its
// trailing slash is removed, and an empty or malformed name is replaced by the command name. In
// overlong_utf8 the two bytes after the m are a forbidden long form of a slash; they must not
// split the path, so the last component is still the whole malformed word.
INSTANTIATE_TEST_SUITE_P(
    Cli, ProgramName,
    testing::Values(NameCase{"bare", "main", "main"},
                    NameCase{"absolute_path", "/opt/korva/bin/main", "main"},
                    NameCase{"relative_path", "./build/core/runner", "runner"},
                    NameCase{"trailing_slash", "bin/main/", "main"},
                    NameCase{"utf8", "caf\xc3\xa9", "caf\xc3\xa9"},
                    NameCase{"invalid_utf8", "\xff\xfe", "korva-core"},
                    NameCase{"overlong_utf8", "/usr/bin/m\xc0\xafin", "korva-core"},
                    NameCase{"empty", "", "korva-core"}, NameCase{"root", "/", "korva-core"}),
    [](const auto& info) { return info.param.name; });

TEST(Cli, EmptyArgumentListStillReportsMissingOptions) {
  // The list lacks even a program name, which `parse` allows for: it uses the command name and
  // goes on to report the missing options.
  auto parsed = parse({});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().exit_status, 2);
  EXPECT_NE(parsed.error().err.find("Usage: korva-core [OPTIONS]"), std::string::npos);
}

// ---- successful parses ----------------------------------------------------------------------

TEST(Cli, RequiredOnlyGivesEveryDocumentedDefault) {
  auto parsed = parse_line(with_required({}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
  EXPECT_EQ(*parsed, documented_defaults());
}

// Distinct values for all 36 options: a value stored into a neighbouring field, or an option
// that fills the wrong field, shows up as a mismatch.
Args all_options_expected() {
  // Starts from an empty `Args` and not from the defaults, as the line under test gives all 36
  // options. The numbers run from 3 to 21 in option order, and no field is given its own default,
  // so a default left in place is noticed too.
  Args a;
  a.json = "graph.json";
  a.dylib = "libplug.so";
  a.workers = 3;
  a.core_offset = 4;
  a.system_threads = 5;
  a.receiver_threads = 6;
  a.max_runtime = 7;
  a.output = "out.log";
  a.fifo = a.custom = a.inits = a.debug = true;
  a.slots = 8;
  a.max_streams = 9;
  a.timing = "t.txt";
  a.dump_state = "d.json";
  a.record = true;
  a.record_stream = 10;
  a.use_rdtsc = true;
  a.batching_size = 11;
  a.batching_limit = 12;
  a.slot_priority = a.coalesce_barriers = a.inline_continuation = a.no_fanout_bulk = true;
  a.exclude_streams = 13;
  a.report = "r.json";
  a.batch_queue_capacity = 14;
  a.spin_iterations = 15;
  a.sched_flush_threshold = 16;
  a.socket_recv_buf_bytes = 17;
  a.recv_pool_size = 18;
  a.spin_wait_spin_iters = 19;
  a.spin_wait_yield_iters = 20;
  a.spin_wait_park_ns = 21;
  a.resolution_strategy = "other";
  return a;
}

// Must agree with `all_options_expected` entry by entry. An empty second text marks a flag.
const std::vector<std::pair<std::string, std::string>> kAllOptions = {
    {"json", "graph.json"},
    {"dylib", "libplug.so"},
    {"workers", "3"},
    {"core-offset", "4"},
    {"system-threads", "5"},
    {"receiver-threads", "6"},
    {"max-runtime", "7"},
    {"output", "out.log"},
    {"fifo", ""},
    {"custom", ""},
    {"inits", ""},
    {"debug", ""},
    {"slots", "8"},
    {"max-streams", "9"},
    {"timing", "t.txt"},
    {"dump-state", "d.json"},
    {"record", ""},
    {"record-stream", "10"},
    {"use-rdtsc", ""},
    {"batching-size", "11"},
    {"batching-limit", "12"},
    {"slot-priority", ""},
    {"coalesce-barriers", ""},
    {"inline-continuation", ""},
    {"no-fanout-bulk", ""},
    {"exclude-streams", "13"},
    {"report", "r.json"},
    {"batch-queue-capacity", "14"},
    {"spin-iterations", "15"},
    {"sched-flush-threshold", "16"},
    {"socket-recv-buf-bytes", "17"},
    {"recv-pool-size", "18"},
    {"spin-wait-spin-iters", "19"},
    {"spin-wait-yield-iters", "20"},
    {"spin-wait-park-ns", "21"},
    {"resolution-strategy", "other"},
};

// Builds the line in one of four shapes: values joined with "=" or as separate arguments, in table
// order or backwards. For record-stream that gives "--record-stream=10", or "--record-stream"
// followed by "10".
std::vector<std::string> all_options_line(bool attached, bool reversed) {
  std::vector<std::pair<std::string, std::string>> options = kAllOptions;
  if (reversed) std::reverse(options.begin(), options.end());
  std::vector<std::string> args;
  for (const auto& [name, value] : options) {
    // An empty value means a flag here, so a value option with an empty text cannot be expressed
    // through this list.
    if (value.empty()) {
      args.push_back("--" + name);
    } else if (attached) {
      args.push_back("--" + name + "=" + value);
    } else {
      args.push_back("--" + name);
      args.push_back(value);
    }
  }
  return args;
}

TEST(Cli, EveryOptionFillsItsOwnFieldInBothFormsAndAnyOrder) {
  // Fails when an entry is dropped from the list; the number has to follow the count asserted
  // beside the parser's table.
  ASSERT_EQ(kAllOptions.size(), 36u);
  for (bool attached : {false, true}) {
    for (bool reversed : {false, true}) {
      auto parsed = parse_line(all_options_line(attached, reversed));
      ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
      // The same result is expected from the four shapes, since fields are found by name and not
      // by position.
      EXPECT_EQ(*parsed, all_options_expected())
          << "attached=" << attached << " reversed=" << reversed;
    }
  }
}

struct ValueCase {
  std::string name;
  std::vector<std::string> args;
  std::function<void(Args&)> expect;  // applied to the documented defaults
  bool add_required = true;           // prefix "--json g.json --dylib lib.so"

  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class AcceptedValues : public testing::TestWithParam<ValueCase> {};

TEST_P(AcceptedValues, FillTheField) {
  const ValueCase& c = GetParam();
  // Cases that type the required options themselves turn the prefix off, since giving them twice
  // is an error.
  auto parsed = parse_line(c.add_required ? with_required(c.args) : c.args);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
  // Comparing against the full defaults with the case's change applied also catches an option that
  // disturbs a second field.
  Args expected = documented_defaults();
  c.expect(expected);
  EXPECT_EQ(*parsed, expected);
}

// The numeric cases sit on the edges: 18446744073709551615 is the largest 64-bit value and
// 4294967295 the largest 32-bit one. "-0" passes for a 32-bit field because that reader takes a
// sign and the result 0 is in range. Zero workers and an unknown strategy pass as well, since the
// parser checks form and not meaning. Among the texts, a lone "-" counts as a value, "-x" has to
// be attached, and "x=--fifo" may stand apart because it does not begin with a dash.
INSTANTIATE_TEST_SUITE_P(
    Cli, AcceptedValues,
    testing::Values(
        ValueCase{"plus_sign", {"--workers=+3"}, [](Args& a) { a.workers = 3; }},
        ValueCase{"zero_workers_passes", {"--workers", "0"}, [](Args& a) { a.workers = 0; }},
        ValueCase{"leading_zeros", {"--slots=007"}, [](Args& a) { a.slots = 7; }},
        ValueCase{"size_max",
                  {"--socket-recv-buf-bytes=18446744073709551615"},
                  [](Args& a) { a.socket_recv_buf_bytes = 18446744073709551615u; }},
        ValueCase{"u64_max",
                  {"--max-runtime=18446744073709551615"},
                  [](Args& a) { a.max_runtime = 18446744073709551615u; }},
        ValueCase{"u32_max",
                  {"--spin-iterations=4294967295"},
                  [](Args& a) { a.spin_iterations = 4294967295u; }},
        ValueCase{
            "u32_plus", {"--spin-wait-spin-iters=+7"}, [](Args& a) { a.spin_wait_spin_iters = 7; }},
        ValueCase{"u32_minus_zero",
                  {"--spin-wait-yield-iters=-0"},
                  [](Args& a) { a.spin_wait_yield_iters = 0; }},
        ValueCase{"optional_size", {"--record-stream", "0"}, [](Args& a) { a.record_stream = 0; }},
        ValueCase{"empty_attached_text", {"--timing="}, [](Args& a) { a.timing = ""; }},
        ValueCase{"empty_separate_text", {"--report", ""}, [](Args& a) { a.report = ""; }},
        ValueCase{"everything_after_first_equals",
                  {"--output=a=b=c"},
                  [](Args& a) { a.output = "a=b=c"; }},
        ValueCase{"dash_value_attached", {"--output=-x"}, [](Args& a) { a.output = "-x"; }},
        ValueCase{"lone_dash_is_a_value", {"--output", "-"}, [](Args& a) { a.output = "-"; }},
        ValueCase{"value_looking_like_equals",
                  {"--dump-state", "x=--fifo"},
                  [](Args& a) { a.dump_state = "x=--fifo"; }},
        ValueCase{"unknown_strategy_passes",
                  {"--resolution-strategy=other"},
                  [](Args& a) { a.resolution_strategy = "other"; }},
        ValueCase{
            "output_stdout_given", {"--output", "stdout"}, [](Args& a) { a.output = "stdout"; }},
        ValueCase{"required_attached_empty",
                  {"--json=", "--dylib="},
                  [](Args& a) {
                    // Both options were given, though with nothing after the equals sign, and the
                    // parser counts them as present; the fields must become empty in place of the
                    // names in the defaults.
                    a.json = "";
                    a.dylib = "";
                  },
                  false},
        ValueCase{"multibyte_text",
                  {"--output=caf\xc3\xa9-\xe2\x80\x94-\xf0\x9f\x98\x80"},
                  [](Args& a) { a.output = "caf\xc3\xa9-\xe2\x80\x94-\xf0\x9f\x98\x80"; }},
        ValueCase{"highest_code_point",
                  {"--output=\xf4\x8f\xbf\xbf"},
                  [](Args& a) { a.output = "\xf4\x8f\xbf\xbf"; }}),
    [](const auto& info) { return info.param.name; });

// ---- usage errors ---------------------------------------------------------------------------

struct ErrorCase {
  std::string name;
  std::vector<std::string> args;  // typed after the program name, as they stand
  std::string err;                // the whole standard-error text

  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class UsageErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(UsageErrors, PrintOnStandardErrorWithStatusTwo) {
  const ErrorCase& c = GetParam();
  // The required options are not added, so a case without them also shows that its fault is
  // reported before the missing ones.
  auto parsed = parse_line(c.args);
  ASSERT_FALSE(parsed.has_value()) << "parsed without error";
  EXPECT_EQ(parsed.error(), (Outcome{2, "", c.err}));
}

std::string invalid(const std::string& value, const std::string& option,
                    const std::string& reason) {
  // `option` is the form with its value name, for example "--slots <SLOTS>". Passing false leaves
  // the usage line out, as the parser does when the option is known and its value is at fault.
  return error_text("invalid value '" + value + "' for '" + option + "': " + reason, false);
}

std::string value_required(const std::string& option) {
  return error_text("a value is required for '" + option + "' but none was supplied", false);
}

// `tip` is the suggested option with its dashes; leaving it empty demands that no tip is printed,
// since the whole text is compared.
std::string unexpected(const std::string& arg, const std::string& tip = "") {
  std::string message = "unexpected argument '" + arg + "' found";
  if (!tip.empty()) message += "\n\n  tip: a similar argument exists: '" + tip + "'";
  return error_text(message, true);
}

// One text serves all these cases because the message does not quote the malformed argument.
const std::string kUtf8Error =
    error_text("invalid UTF-8 was detected in one or more arguments", true);

// cli.cpp keeps its copies of these texts in an unnamed namespace, so they are written again here
// and a change in wording has to be made in both places.
constexpr char kEmptyNumber[] = "cannot parse integer from empty string";
constexpr char kBadDigit[] = "invalid digit found in string";
constexpr char kTooLarge[] = "number too large to fit in target type";
constexpr char kTooSmall[] = "number too small to fit in target type";

// The cases pin the exact limit at which one fault turns into another. For a 32-bit field
// 9223372036854775807 is still read and refused by the range check, while 9223372036854775808
// cannot be read and is too large. Twenty nines followed by x overflow before the x is reached,
// but with x in front the digit fault comes first. "--json --help" lacks a value and prints no
// help, because a dashed word is not taken as a value. Where a line holds two faults, the expected
// text is that of the first.
INSTANTIATE_TEST_SUITE_P(
    Cli, UsageErrors,
    testing::Values(
        // Layouts written out in full once.
        ErrorCase{"no_arguments",
                  {},
                  "error: the following required arguments were not provided:\n"
                  "  --json <FILE>\n"
                  "  --dylib <FILE>\n"
                  "\n"
                  "Usage: main [OPTIONS] --json <FILE> --dylib <FILE>\n"
                  "\n"
                  "For more information, try '--help'.\n"},
        ErrorCase{"bad_digit_example",
                  {"--workers", "abc"},
                  "error: invalid value 'abc' for '--workers <CORES>': invalid digit found in "
                  "string\n"
                  "\n"
                  "For more information, try '--help'.\n"},
        ErrorCase{"only_dylib_missing",
                  {"--json", "g", "--fifo"},
                  error_text("the following required arguments were not provided:\n"
                             "  --dylib <FILE>",
                             true)},
        ErrorCase{"only_json_missing",
                  {"--dylib", "d"},
                  error_text("the following required arguments were not provided:\n"
                             "  --json <FILE>",
                             true)},
        // Reading sizes and 64-bit values.
        ErrorCase{"empty_size", {"--workers="}, invalid("", "--workers <CORES>", kEmptyNumber)},
        ErrorCase{"minus_size", {"--workers=-1"}, invalid("-1", "--workers <CORES>", kBadDigit)},
        ErrorCase{"sign_alone", {"--slots=+"}, invalid("+", "--slots <SLOTS>", kBadDigit)},
        ErrorCase{"double_plus", {"--slots=++1"}, invalid("++1", "--slots <SLOTS>", kBadDigit)},
        ErrorCase{"decimal_point", {"--slots=1.5"}, invalid("1.5", "--slots <SLOTS>", kBadDigit)},
        ErrorCase{"blank_before", {"--slots", " 1"}, invalid(" 1", "--slots <SLOTS>", kBadDigit)},
        ErrorCase{"blank_after", {"--slots", "1 "}, invalid("1 ", "--slots <SLOTS>", kBadDigit)},
        ErrorCase{"hex", {"--slots=0x10"}, invalid("0x10", "--slots <SLOTS>", kBadDigit)},
        ErrorCase{"u64_overflow",
                  {"--max-runtime=18446744073709551616"},
                  invalid("18446744073709551616", "--max-runtime <MAX_RUNTIME>", kTooLarge)},
        ErrorCase{"overflow_before_bad_digit",
                  {"--max-runtime=99999999999999999999x"},
                  invalid("99999999999999999999x", "--max-runtime <MAX_RUNTIME>", kTooLarge)},
        ErrorCase{"bad_digit_before_overflow",
                  {"--max-runtime=x99999999999999999999"},
                  invalid("x99999999999999999999", "--max-runtime <MAX_RUNTIME>", kBadDigit)},
        ErrorCase{"optional_size_bad",
                  {"--record-stream=-3"},
                  invalid("-3", "--record-stream <STREAM_ID>", kBadDigit)},
        // Reading 32-bit values.
        ErrorCase{
            "u32_one_over",
            {"--spin-iterations=4294967296"},
            invalid("4294967296", "--spin-iterations <N>", "4294967296 is not in 0..=4294967295")},
        ErrorCase{"u32_negative",
                  {"--spin-iterations=-1"},
                  invalid("-1", "--spin-iterations <N>", "-1 is not in 0..=4294967295")},
        ErrorCase{"u32_range_shows_number_as_read",
                  {"--spin-wait-spin-iters=+0004294967296"},
                  invalid("+0004294967296", "--spin-wait-spin-iters <N>",
                          "4294967296 is not in 0..=4294967295")},
        ErrorCase{"u32_i64_max_in_range_check",
                  {"--spin-iterations=9223372036854775807"},
                  invalid("9223372036854775807", "--spin-iterations <N>",
                          "9223372036854775807 is not in 0..=4294967295")},
        ErrorCase{"u32_i64_min_in_range_check",
                  {"--spin-iterations=-9223372036854775808"},
                  invalid("-9223372036854775808", "--spin-iterations <N>",
                          "-9223372036854775808 is not in 0..=4294967295")},
        ErrorCase{"u32_above_i64",
                  {"--spin-iterations=9223372036854775808"},
                  invalid("9223372036854775808", "--spin-iterations <N>", kTooLarge)},
        ErrorCase{"u32_below_i64",
                  {"--spin-iterations=-9223372036854775809"},
                  invalid("-9223372036854775809", "--spin-iterations <N>", kTooSmall)},
        ErrorCase{"u32_empty",
                  {"--spin-iterations="},
                  invalid("", "--spin-iterations <N>", kEmptyNumber)},
        ErrorCase{"u32_minus_alone",
                  {"--spin-wait-yield-iters=-"},
                  invalid("-", "--spin-wait-yield-iters <N>", kBadDigit)},
        // Missing values: a dashed word of two or more characters is an option, not a value.
        ErrorCase{
            "negative_as_separate_value", {"--workers", "-1"}, value_required("--workers <CORES>")},
        ErrorCase{
            "option_as_separate_value", {"--output", "--fifo"}, value_required("--output <FILE>")},
        ErrorCase{"help_as_separate_value", {"--json", "--help"}, value_required("--json <FILE>")},
        ErrorCase{"value_missing_at_end", {"--timing"}, value_required("--timing <FILE>")},
        // Flags.
        ErrorCase{"flag_twice",
                  {"--fifo", "--fifo"},
                  error_text("the argument '--fifo' cannot be used multiple times", true)},
        ErrorCase{
            "flag_with_value",
            {"--fifo=true"},
            error_text("unexpected value 'true' for '--fifo' found; no more were expected", true)},
        ErrorCase{
            "flag_with_empty_value",
            {"--debug="},
            error_text("unexpected value '' for '--debug' found; no more were expected", true)},
        ErrorCase{
            "help_with_value",
            {"--help=yes"},
            error_text("unexpected value 'yes' for '--help' found; no more were expected", true)},
        ErrorCase{"flag_then_word", {"--fifo", "true"}, unexpected("true")},
        // Options given twice, in either form.
        ErrorCase{
            "option_twice",
            {"--workers", "2", "--workers=3"},
            error_text("the argument '--workers <CORES>' cannot be used multiple times", true)},
        ErrorCase{"required_twice",
                  {"--json=a", "--json=a"},
                  error_text("the argument '--json <FILE>' cannot be used multiple times", true)},
        // Unknown options and words.
        ErrorCase{"abbreviation", {"--work=4"}, unexpected("--work", "--workers")},
        ErrorCase{"transposed", {"--dlyib", "x"}, unexpected("--dlyib", "--dylib")},
        ErrorCase{"misspelt_help", {"--hlep"}, unexpected("--hlep", "--help")},
        ErrorCase{"closest_wins", {"--slot"}, unexpected("--slot", "--slots")},
        ErrorCase{"nothing_similar", {"--zzzzzzzz"}, unexpected("--zzzzzzzz")},
        ErrorCase{"no_short_forms", {"-w", "3"}, unexpected("-w")},
        ErrorCase{"no_short_cluster", {"-hV"}, unexpected("-hV")},
        ErrorCase{"positional", {"graph.json"}, unexpected("graph.json")},
        ErrorCase{"lone_dash", {"-"}, unexpected("-")},
        ErrorCase{"double_dash", {"--"}, unexpected("--")},
        ErrorCase{"case_matters", {"--FIFO"}, unexpected("--FIFO")},
        // The first fault wins, and one before help or version is reported instead.
        ErrorCase{"bad_value_before_help",
                  {"--workers=abc", "--help"},
                  invalid("abc", "--workers <CORES>", kBadDigit)},
        ErrorCase{"duplicate_before_version",
                  {"--fifo", "--fifo", "-V"},
                  error_text("the argument '--fifo' cannot be used multiple times", true)},
        ErrorCase{"unknown_before_help", {"--nope", "-h"}, unexpected("--nope")},
        ErrorCase{"first_of_two_faults",
                  {"--slots=x", "--fifo=1"},
                  invalid("x", "--slots <SLOTS>", kBadDigit)},
        ErrorCase{"value_fault_before_missing_required",
                  {"--workers=-1"},
                  invalid("-1", "--workers <CORES>", kBadDigit)},
        // Arguments that are not valid UTF-8.
        ErrorCase{"utf8_option", {"--output=\xff"}, kUtf8Error},
        ErrorCase{"utf8_separate_value", {"--output", "a\xc3"}, kUtf8Error},
        ErrorCase{"utf8_word", {"\xe2\x82"}, kUtf8Error},
        ErrorCase{"utf8_overlong", {"--output=\xc0\xaf"}, kUtf8Error},
        ErrorCase{"utf8_overlong_three_bytes", {"--output=\xe0\x80\xaf"}, kUtf8Error},
        ErrorCase{"utf8_surrogate", {"--output=\xed\xa0\x80"}, kUtf8Error},
        ErrorCase{"utf8_above_max", {"--output=\xf4\x90\x80\x80"}, kUtf8Error},
        ErrorCase{"utf8_lone_continuation", {"--output=\x80"}, kUtf8Error},
        ErrorCase{"utf8_before_help", {"\xfe", "--help"}, kUtf8Error},
        ErrorCase{"utf8_after_required", {"--json", "g", "--dylib", "d", "x\xf5"}, kUtf8Error}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korva::cli
