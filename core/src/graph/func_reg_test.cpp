/*
 * Exercises the function registry on its own, filled from shared libraries, and installed
 * process-wide. Most tests find a function by name, run it through `call` and compare the returned
 * value or the text of the exception it threw. `DravlibRegistry` builds a new table for each test,
 * but the library stays loaded, so state inside it, such as the call counts, can outlast a test.
 * Only the last test calls `install`; the others work on tables of their own.
 */
#include "graph/func_reg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/fatal.hpp"
#include "support/process_test_util.hpp"
#include "support/thread.hpp"

namespace korva::func_reg {
namespace {

const std::string kDravlib = KORVA_DRAVLIB_PATH;
const std::string kFixture = KORVA_PLUGIN_FIXTURE_PATH;

// Reads the count in the shared payload block, so callers first check with `korva_tag_is_shared`
// that the value has one.
std::uint64_t holders(const CmTypes& value) { return korva_value_block(&value.raw())->holders; }

// Keeps the table's order, so comparing against a sorted list also checks that the entries are
// sorted.
std::vector<std::string> names_of(const FuncRegistry& registry) {
  std::vector<std::string> names;
  for (const Entry& e : registry.entries()) names.push_back(e.name);
  return names;
}

// Names that must not resolve, whatever the registry holds besides "noop".
const std::string_view kNotNoop[] = {
    "Noop", " noop", "noop ", "NOOP", "", "noo", "noopx", std::string_view("noop\0", 5),
};

TEST(Noop, ReturnsNoneForAnyArgumentsAndReleasesNone) {
  std::vector<std::vector<CmTypes>> runs;
  // No arguments at all: the count is 0 and the data pointer may be null.
  runs.emplace_back();
  runs.push_back({CmTypes::make_i32(5)});
  runs.push_back({CmTypes::make_string("text"), CmTypes::make_vec_cmt({CmTypes::make_u8(1)}),
                  CmTypes::make_none(), CmTypes::make_barrier("b"), CmTypes::make_u128(~UInt128{0}),
                  CmTypes::make_ref(3)});
  for (const auto& args : runs) {
    EXPECT_TRUE(call(&noop, args).is_none()) << args.size() << " arguments";
    for (const CmTypes& a : args) {
      if (korva_tag_is_shared(a.tag())) {
        // Still 1, held by `args` alone: a kept copy would make it 2, and a release by the
        // function would take away the caller's own holder.
        EXPECT_EQ(holders(a), 1u) << a.debug_text();
      }
    }
  }
  // Called without the `call` wrapper, to look at the raw tag and to pass a null pointer with
  // count 0.
  EXPECT_EQ(noop(nullptr, 0).tag, KORVA_TAG_NONE);
}

TEST(BuiltinRegistry, HoldsOnlyNoopMatchedByteForByte) {
  const FuncRegistry registry;
  ASSERT_EQ(names_of(registry), std::vector<std::string>{"noop"});
  const Entry* entry = registry.lookup("noop");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->function, &noop);
  EXPECT_EQ(entry->bulk, nullptr);
  // Both ways to miss are covered: "Noop" and "noo" sort before "noop", so the search stops at
  // that entry and the names differ, while "noopx" and "noop " sort after it and reach the end of
  // the table.
  for (std::string_view name : kNotNoop) {
    EXPECT_EQ(registry.lookup(name), nullptr) << '"' << name << '"';
  }
}

class DravlibRegistry : public ::testing::Test {
 protected:
  // A fatal assertion in `SetUp` keeps the test body from running, so no test goes on with the
  // "noop"-only table that `registry_` starts with.
  void SetUp() override {
    auto registry = FuncRegistry::with_library(kDravlib);
    ASSERT_TRUE(registry) << registry.error().text;
    registry_ = std::move(*registry);
  }

  // Gives nullptr for an unknown name, so `run` can report it instead of calling through a null
  // pointer.
  NodeFn function(std::string_view name) const {
    const Entry* entry = registry_.lookup(name);
    return entry != nullptr ? entry->function : nullptr;
  }

  // The result, or the text of the exception the function threw.
  struct Outcome {
    // Empty when the call failed; `error` then holds the reason.
    std::optional<CmTypes> value;
    std::string error;
  };
  // Puts every outcome into one shape, so a test can compare results and refusals alike. A name
  // that is not registered becomes an error text, which makes a wrong name show up as a readable
  // mismatch. Only exceptions derived from `std::exception` are caught.
  Outcome run(std::string_view name, const std::vector<CmTypes>& args) const {
    NodeFn fn = function(name);
    if (fn == nullptr) return {std::nullopt, "not registered"};
    try {
      return {call(fn, args), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    }
  }

  FuncRegistry registry_;
};

TEST_F(DravlibRegistry, FindsTheExampleFunctionsByNameBesideTheBuiltin) {
  // "noop" stands in its sorted place between "index_usize" and "read_count", although the
  // registry adds it before the library's functions.
  EXPECT_EQ(names_of(registry_),
            (std::vector<std::string>{"count_call", "extract", "extract_i64", "extract_u32", "id",
                                      "id_i32", "id_u128", "id_u16", "identity", "index",
                                      "index_i64", "index_u16", "index_usize", "noop", "read_count",
                                      "reset_counts", "sink", "sum"}));
  for (const Entry& e : registry_.entries()) {
    EXPECT_NE(e.function, nullptr) << e.name;
    EXPECT_EQ(e.bulk, nullptr) << e.name;
  }
  EXPECT_EQ(function("noop"), &noop);
  for (std::string_view name : kNotNoop) {
    EXPECT_EQ(registry_.lookup(name), nullptr) << '"' << name << '"';
  }
  // Near misses of names that this library does add: another case, a trailing character, and a
  // prefix of "sum".
  for (std::string_view name : {"Identity", "identity ", "sum\n", "su"}) {
    EXPECT_EQ(registry_.lookup(name), nullptr) << '"' << name << '"';
  }
}

TEST_F(DravlibRegistry, IdentityReturnsACopySharingThePayload) {
  const CmTypes values[] = {CmTypes::make_i32(-4), CmTypes::make_string("abc"),
                            CmTypes::make_vec_cmt({CmTypes::make_u64(1), CmTypes::make_none()}),
                            CmTypes::make_none(), CmTypes::make_f64(0.5)};
  for (const CmTypes& v : values) {
    // The argument vector is a temporary that is gone after this statement, and its holder with
    // it. What remains is `v` and the result, hence the 2 expected below.
    Outcome out = run("identity", {v});
    ASSERT_TRUE(out.value) << out.error;
    EXPECT_EQ(*out.value, v) << v.debug_text();
    if (korva_tag_is_shared(v.tag())) {
      EXPECT_EQ(out.value->raw().bytes8, v.raw().bytes8) << "payload copied";
      // The argument and the result: identity neither released nor leaked a holder.
      EXPECT_EQ(holders(v), 2u) << v.debug_text();
    }
  }
  EXPECT_EQ(run("identity", {}).error, "identity: expects one argument, got none");
}

TEST_F(DravlibRegistry, SumAddsIntegersOfEveryWidthExactly) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // `total` is set when the call must succeed; otherwise `error` is the exact text expected.
  struct Case {
    std::vector<CmTypes> args;
    std::optional<std::int64_t> total;
    std::string error;
  };
  // The case that mixes U64 and I64 adds 2^64 - 1 and twice -2^63, which makes -1, although its
  // first argument alone is beyond the signed range. The two overflow cases miss the range by
  // exactly one, at the top with 2^63 and at the bottom with -2^63 - 1. Error texts count
  // arguments from 0, so the String in second place is argument 1.
  const Case cases[] = {
      {{}, 0, {}},
      {{CmTypes::make_i64(1), CmTypes::make_i32(-2), CmTypes::make_u8(3), CmTypes::make_usize(10),
        CmTypes::make_i8(-128), CmTypes::make_u16(65535), CmTypes::make_isize(-1),
        CmTypes::make_u32(1), CmTypes::make_i16(-1)},
       1 - 2 + 3 + 10 - 128 + 65535 - 1 + 1 - 1,
       {}},
      {{CmTypes::make_i64(kMin)}, kMin, {}},
      // Only the total has to fit, not every partial sum.
      {{CmTypes::make_i64(kMax), CmTypes::make_i64(1), CmTypes::make_i64(-1)}, kMax, {}},
      {{CmTypes::make_u64(std::numeric_limits<std::uint64_t>::max()), CmTypes::make_i64(kMin),
        CmTypes::make_i64(kMin)},
       -1,
       {}},
      {{CmTypes::make_u64(std::uint64_t{1} << 63)},
       std::nullopt,
       "sum: the total overflows a 64-bit signed integer"},
      {{CmTypes::make_i64(kMin), CmTypes::make_i64(-1)},
       std::nullopt,
       "sum: the total overflows a 64-bit signed integer"},
      {{CmTypes::make_i64(1), CmTypes::make_string("2")},
       std::nullopt,
       "sum: argument 1 is not an integer (tag 16)"},
      {{CmTypes::make_none()}, std::nullopt, "sum: argument 0 is not an integer (tag 24)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Outcome out = run("sum", c.args);
    if (c.total) {
      ASSERT_TRUE(out.value) << "case " << i << ": " << out.error;
      EXPECT_EQ(out.value->as_i64(), c.total) << "case " << i;
    } else {
      EXPECT_EQ(out.error, c.error) << "case " << i;
    }
  }
}

// The demo's packet functions: a packet of stream s carries s x 1000 + i as a little-endian
// U64 in its first 8 bytes.
TEST_F(DravlibRegistry, PacketFunctionsSplitTheDemoValue) {
  // The bytes 0x39, 0x30 read low byte first give 0x3039, which is 12345. The ninth byte, 0xFF,
  // must not change the result.
  const std::vector<std::uint8_t> packet = {0x39, 0x30, 0, 0, 0, 0, 0, 0, 0xFF};  // 12345, 1 more
  Outcome extracted = run("extract", {CmTypes::make_bytes(std::span<const std::uint8_t>(packet))});
  ASSERT_TRUE(extracted.value) << extracted.error;
  EXPECT_EQ(extracted.value->as_u64(), 12345u);
  struct Case {
    const char* function;
    CmTypes arg;
    std::uint64_t result;
  };
  // "id" is the value divided by 1000 and "index" the remainder, so 12345 gives 12 and 345. The
  // edges are 999, still stream 0, and 1000, where the index starts again at 0. Signed kinds are
  // accepted as long as the value is not negative.
  const Case cases[] = {
      {"id", CmTypes::make_u64(12345), 12}, {"index", CmTypes::make_u64(12345), 345},
      {"id", CmTypes::make_u64(999), 0},    {"index", CmTypes::make_u64(1000), 0},
      {"id", CmTypes::make_usize(7042), 7}, {"index", CmTypes::make_i32(7042), 42},
  };
  for (const Case& c : cases) {
    Outcome out = run(c.function, {c.arg});
    ASSERT_TRUE(out.value) << c.function << ": " << out.error;
    EXPECT_EQ(out.value->as_u64(), c.result) << c.function;
  }
  const std::vector<std::uint8_t> short_packet = {1, 2, 3};
  EXPECT_EQ(
      run("extract", {CmTypes::make_bytes(std::span<const std::uint8_t>(short_packet))}).error,
      "extract: packet of 3 bytes, expects at least 8");
  EXPECT_EQ(run("extract", {CmTypes::make_u64(1)}).error,
            "extract: expects one Bytes packet, got tag 8");
  // The refusal is about the value, not the kind: an I32 of 7042 passes above.
  EXPECT_EQ(run("id", {CmTypes::make_i64(-1)}).error, "id: expects one unsigned integer");
  EXPECT_EQ(run("index", {}).error, "index: expects one unsigned integer");
}

// The variants the network configuration may name instead: the same numbers in other integer
// kinds, refused where the kind cannot hold them.
TEST_F(DravlibRegistry, PacketFunctionVariantsKeepTheValueInTheirKind) {
  // The value fills the first 8 of 64 bytes in the machine's own byte order, which is the packet's
  // order on a little-endian machine; the other bytes stay 0.
  const auto packet = [](std::uint64_t value) {
    std::vector<std::uint8_t> bytes(64, 0);
    std::memcpy(bytes.data(), &value, sizeof value);
    return CmTypes::make_bytes(std::span<const std::uint8_t>(bytes));
  };
  struct Case {
    const char* function;
    CmTypes arg;
    std::string result;  // debug text, or the refusal
  };
  // The range check applies to the result, not the argument. 65535999 / 1000 is 65535 and just
  // fits a U16, while 65536000 / 1000 is 65536 and does not. In the same way 2^32 and 2^63 are the
  // first values too large for U32 and I64.
  const Case cases[] = {
      {"extract_u32", packet(12345), "U32(12345)"},
      {"extract_u32", packet(std::uint64_t{1} << 32),
       "extract_u32: 4294967296 does not fit the result kind"},
      {"extract_i64", packet(12345), "I64(12345)"},
      {"extract_i64", packet(std::uint64_t{1} << 63),
       "extract_i64: 9223372036854775808 does not fit the result kind"},
      {"id_u16", CmTypes::make_u64(65535999), "U16(65535)"},
      {"id_u16", CmTypes::make_u64(65536000), "id_u16: 65536 does not fit the result kind"},
      {"id_i32", CmTypes::make_i64(7042), "I32(7)"},
      {"id_u128", CmTypes::make_u32(7042), "U128(7)"},
      {"index_u16", CmTypes::make_u64(7999), "U16(999)"},
      {"index_i64", CmTypes::make_u64(7042), "I64(42)"},
      {"index_usize", CmTypes::make_u16(7042), "Usize(42)"},
      {"index_i64", CmTypes::make_i8(-1), "index_i64: expects one unsigned integer"},
  };
  for (const Case& c : cases) {
    Outcome out = run(c.function, {c.arg});
    // The debug text names the kind as well as the number, so a right number in the wrong kind
    // fails too.
    EXPECT_EQ(out.value ? out.value->debug_text() : out.error, c.result) << c.function;
  }
}

// The sink appends one line per call to the file its first argument names.
TEST_F(DravlibRegistry, SinkAppendsOneLinePerCall) {
  test_util::TempDir dir;
  const std::string path = dir.file("sink.txt");
  const CmTypes file = CmTypes::make_string(path);
  ASSERT_TRUE(run("sink", {file, CmTypes::make_u64(3), CmTypes::make_i64(-12006)}).value);
  const Outcome second = run("sink", {file, CmTypes::make_u8(4), CmTypes::make_usize(16006)});
  ASSERT_TRUE(second.value) << second.error;
  EXPECT_TRUE(second.value->is_none());
  // With the file name alone there are no numbers to write, so this call adds an empty line, the
  // last "\n" in the text below.
  ASSERT_TRUE(run("sink", {file}).value);
  EXPECT_EQ(test_util::read_file(path), "3 -12006\n4 16006\n\n");

  EXPECT_EQ(run("sink", {file, CmTypes::make_string("4")}).error,
            "sink: argument 1 is not an integer (tag 16)");
  EXPECT_EQ(run("sink", {CmTypes::make_u64(1)}).error,
            "sink: expects the file name as a String first");
  // The directory "missing" is never created, so opening must fail. Only the start is compared,
  // which leaves the reason after the colon open.
  EXPECT_THAT(run("sink", {CmTypes::make_string(dir.file("missing/sink.txt"))}).error,
              ::testing::StartsWith("sink: cannot open " + dir.file("missing/sink.txt") + ": "));
}

TEST_F(DravlibRegistry, CounterRefusesWhatIsNoInstanceIndex) {
  struct Case {
    std::vector<CmTypes> args;
    std::string error;
  };
  // -1 and 65536 lie just outside the two ends of the range and share one message; a String is
  // refused for its kind, even if it reads "0".
  const Case cases[] = {
      {{}, "count_call: expects the instance index, got no argument"},
      {{CmTypes::make_string("0")},
       "count_call: the instance index must be an integer, got tag 16"},
      {{CmTypes::make_i64(-1)}, "count_call: instance index out of range (at most 65535)"},
      {{CmTypes::make_usize(65536)}, "count_call: instance index out of range (at most 65535)"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("count_call", c.args).error, c.error);
  EXPECT_EQ(run("read_count", {}).error, "read_count: expects the instance index, got no argument");
}

// Worker threads call one function for many instances at once; every call must be counted
// once, and each call's number must be unique per instance.
TEST_F(DravlibRegistry, CounterCountsConcurrentCallsPerInstance) {
  // Each instance gets 8 x 400 = 3200 calls in all, 400 from each thread.
  constexpr std::uint64_t kThreads = 8, kRounds = 400, kInstances = 16;
  // The counts are kept between calls inside the library, so earlier ones must be cleared before
  // exact totals can be expected.
  ASSERT_TRUE(run("reset_counts", {}).value);
  // Indexed by thread, then by instance. Each thread appends only under its own `t`, and the outer
  // vectors keep their size, so no lock is needed.
  std::vector<std::vector<std::vector<std::uint64_t>>> seen(
      kThreads, std::vector<std::vector<std::uint64_t>>(kInstances));
  std::vector<thread::Thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; `seen` is captured by
    // reference and is read again only after the joins.
    auto spawned = thread::spawn("counter", thread::kRuntimeStackSize, [this, t, &seen] {
      NodeFn count_call = function("count_call");  // concurrent lookups: read-only
      for (std::uint64_t r = 0; r < kRounds; ++r) {
        for (std::uint64_t i = 0; i < kInstances; ++i) {
          const CmTypes index = CmTypes::make_usize(i);
          seen[t][i].push_back(*call(count_call, {&index, 1}).as_u64());
        }
      }
    });
    ASSERT_TRUE(spawned) << spawned.error();
    threads.push_back(std::move(*spawned));
  }
  // Joining makes each thread's writes to `seen` visible to the checks below.
  for (auto& th : threads) th.join();

  for (std::uint64_t i = 0; i < kInstances; ++i) {
    Outcome count = run("read_count", {CmTypes::make_usize(i)});
    ASSERT_TRUE(count.value) << count.error;
    EXPECT_EQ(count.value->as_u64(), kThreads * kRounds) << "instance " << i;
    std::vector<std::uint64_t> numbers;
    for (std::uint64_t t = 0; t < kThreads; ++t) {
      numbers.insert(numbers.end(), seen[t][i].begin(), seen[t][i].end());
    }
    std::sort(numbers.begin(), numbers.end());
    // Each call returns the count including itself, so the sorted numbers of one instance must be
    // exactly 1 to 3200. Two calls given the same number would show as a repeat, and a skipped
    // number as a gap.
    for (std::uint64_t k = 0; k < numbers.size(); ++k) {
      ASSERT_EQ(numbers[k], k + 1) << "instance " << i;
    }
  }
  // Instance 16 is one past the last one called and must still be 0 after the reset, so no call
  // was counted for the neighbour.
  EXPECT_EQ(run("read_count", {CmTypes::make_usize(kInstances)}).value->as_u64(), 0u);
}

TEST(LibraryRegistry, BuiltinNoopWinsOverAnExportedNoop) {
  auto registry = FuncRegistry::with_library(kFixture);
  ASSERT_TRUE(registry) << registry.error().text;
  EXPECT_EQ(
      names_of(*registry),
      (std::vector<std::string>{"fixture_arity", "fixture_ifunc", "fixture_pid", "fixture_seven",
                                "fixture_versioned", "fixture_weak", "noop"}));
  const Entry* entry = registry->lookup("noop");
  ASSERT_NE(entry, nullptr);
  // The name alone would not show which function won, so the address is compared.
  EXPECT_EQ(entry->function, &noop);
  EXPECT_TRUE(call(entry->function, {}).is_none());
}

TEST(LibraryRegistry, LibraryThatCannotBeOpenedGivesTheLoaderText) {
  const std::string missing = std::string(KORVA_BINARY_DIR) + "/no-such-dir/libdravlib.so";
  auto registry = FuncRegistry::with_library(missing);
  ASSERT_FALSE(registry);
  // The words after the path come from the system's dynamic loader, so the test depends on its
  // exact text, untranslated.
  EXPECT_EQ(registry.error().text,
            missing + ": cannot open shared object file: No such file or directory");
}

// One test, because the process-wide registry can be installed only once per process.
TEST(InstalledRegistry, BuiltinUntilInstalledThenFixedForTheProcess) {
  // Nothing is installed yet, so this reads the fallback table. The check holds only while no
  // earlier code in the same process has called `install`.
  EXPECT_EQ(names_of(installed()), std::vector<std::string>{"noop"});
  const Entry* before = lookup("noop");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->function, &noop);
  EXPECT_EQ(lookup("identity"), nullptr);

  auto registry = FuncRegistry::with_library(kDravlib);
  ASSERT_TRUE(registry) << registry.error().text;
  install(std::move(*registry));
  // Fatal on failure, unlike most checks here, since the threads below would be pointless without
  // the library's table.
  ASSERT_NE(lookup("identity"), nullptr);
  EXPECT_EQ(lookup("noop")->function, &noop);
  EXPECT_EQ(lookup("Noop"), nullptr);

  // Threads started after installation see the complete table.
  std::vector<thread::Thread> threads;
  // One element per thread, so the writes need no lock. The elements are `int` because those of
  // `std::vector<bool>` may share a byte. Each thread adds up its hits: three names are found and
  // " noop" is not, so the expected value is 3.
  std::vector<int> found(4, 0);
  for (std::size_t t = 0; t < found.size(); ++t) {
    auto spawned = thread::spawn("lookup", thread::kRuntimeStackSize, [t, &found] {
      found[t] = (lookup("sum") != nullptr) + (lookup("count_call") != nullptr) +
                 (lookup("noop") != nullptr) + (lookup(" noop") != nullptr);
    });
    ASSERT_TRUE(spawned) << spawned.error();
    threads.push_back(std::move(*spawned));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(found, std::vector<int>(4, 3));

  // Works because `fatal` throws `FatalError` here, so the process survives the refusal;
  // `ADD_FAILURE` is reached only if `install` returns.
  try {
    install(FuncRegistry());
    ADD_FAILURE() << "a second installation was accepted";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "The function registry is already installed");
  }
  // The refused table held only "noop", so finding "identity" shows that the pointer still leads
  // to the first one.
  EXPECT_NE(lookup("identity"), nullptr) << "the first installation must stay";
}

}  // namespace
}  // namespace korva::func_reg
