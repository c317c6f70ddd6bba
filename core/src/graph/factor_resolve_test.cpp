/*
 * Checks `Factor::resolve` against tables shaped like the loader's. `Objects` holds the value
 * lists and the name index and keeps the two in step; the tests add lists under names and compare
 * either the count or the text of the fatal error. The error cases rely on `fatal` throwing
 * `FatalError`, which `fatal_message` catches and turns into text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/factor.hpp"
#include "support/fatal.hpp"

namespace korva::factor {
namespace {

// Differs from the placeholder 1 in the "$workers" list, so a result shows whether it came from
// the argument or from the list.
constexpr std::uint64_t kWorkers = 12;

// The loader's two maps as they stand before the file's objects: "$index" and "$workers"
// with their placeholder lists.
struct Objects {
  std::vector<std::vector<CmTypes>> values = {{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}};
  std::unordered_map<std::string, std::size_t> index = {{"$index", 0}, {"$workers", 1}};

  // The position is taken before the push, while `size()` is still the place the new list will
  // get: the first added object lands at 2. Adding a name that exists moves its index entry to the
  // new list and leaves the old list where it was, so no other position shifts.
  Objects& add(const std::string& name, std::vector<CmTypes> list) {
    index[name] = values.size();
    values.push_back(std::move(list));
    return *this;
  }
  std::uint64_t resolve(const Factor& f) const { return f.resolve(values, index, kWorkers); }
};

// The message of the fatal error that resolving `f` raises, or nothing if it resolves.
std::optional<std::string> fatal_message(const Objects& objects, const Factor& f) {
  try {
    (void)objects.resolve(f);
  } catch (const FatalError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

TEST(FactorResolve, NumbersResolveToThemselves) {
  const Objects objects;
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX}) {
    EXPECT_EQ(objects.resolve(Factor::number(n)), n);
  }
}

struct ObjectCase {
  const char* what;
  std::vector<CmTypes> list;
  std::optional<std::uint64_t> count;  // nothing: refused
};

TEST(FactorResolve, NamesResolveThroughTheFirstValueOfTheirObject) {
  // One more than 64 bits can hold, so adding 3 or 5 leaves exactly that number in the low half.
  const UInt128 two_to_64 = UInt128{1} << 64;
  const std::vector<ObjectCase> cases = {
      {"U8 200", {CmTypes::make_u8(200)}, 200},
      {"U16", {CmTypes::make_u16(65535)}, 65535},
      {"U32", {CmTypes::make_u32(4000000000u)}, 4000000000u},
      {"U64 max", {CmTypes::make_u64(UINT64_MAX)}, UINT64_MAX},
      {"Usize", {CmTypes::make_usize(9)}, 9},
      {"I8 0", {CmTypes::make_i8(0)}, 0},
      {"I16", {CmTypes::make_i16(300)}, 300},
      {"I32", {CmTypes::make_i32(7)}, 7},
      {"I64 max", {CmTypes::make_i64(INT64_MAX)}, INT64_MAX},
      {"U128 2^64 + 3 keeps its low 64 bits", {CmTypes::make_u128(two_to_64 + 3)}, 3},
      {"I128 2^64 + 5 keeps its low 64 bits", {CmTypes::make_i128(Int128(two_to_64) + 5)}, 5},
      {"only the first value counts", {CmTypes::make_u16(4), CmTypes::make_i8(-1)}, 4},
      {"I8 -1", {CmTypes::make_i8(-1)}, std::nullopt},
      {"I16 -1", {CmTypes::make_i16(-1)}, std::nullopt},
      {"I32 -1", {CmTypes::make_i32(-1)}, std::nullopt},
      {"I64 min", {CmTypes::make_i64(INT64_MIN)}, std::nullopt},
      {"I128 -1", {CmTypes::make_i128(-1)}, std::nullopt},
      {"Isize 4, refused although positive", {CmTypes::make_isize(4)}, std::nullopt},
      {"F64 4.0", {CmTypes::make_f64(4.0)}, std::nullopt},
      {"F32 4.0", {CmTypes::make_f32(4.0f)}, std::nullopt},
      {"Bool true", {CmTypes::make_bool(true)}, std::nullopt},
      {"Char 8", {CmTypes::make_char(U'8')}, std::nullopt},
      {"String 8", {CmTypes::make_string("8")}, std::nullopt},
      {"Ref 3", {CmTypes::make_ref(3)}, std::nullopt},
      {"None", {CmTypes::make_none()}, std::nullopt},
      {"a refused first value is not skipped",
       {CmTypes::make_i8(-1), CmTypes::make_u8(4)},
       std::nullopt},
      {"empty list: no first value to read", {}, std::nullopt},
  };
  for (const ObjectCase& c : cases) {
    SCOPED_TRACE(c.what);
    Objects objects;
    objects.add("n", c.list);
    if (c.count) {
      EXPECT_EQ(objects.resolve(Factor::name("n")), *c.count);
    } else {
      // The name is in the index in every case, so a refusal must give this message and not the
      // "not found" one.
      EXPECT_EQ(fatal_message(objects, Factor::name("n")),
                "Variable 'n' found but does not contain a valid number");
    }
  }
}

TEST(FactorResolve, ReservedNamesAndLookups) {
  Objects plain;
  plain.add("", {CmTypes::make_u8(2)});
  EXPECT_EQ(plain.resolve(Factor::name("$workers")), kWorkers);
  EXPECT_EQ(plain.resolve(Factor::name("$index")), 0u);  // its placeholder Usize 0
  EXPECT_EQ(plain.resolve(Factor::name("")), 2u);        // the empty name is a name

  // A file object named "$workers" takes over from the worker count.
  Objects own_workers;
  // The new list sits at position 2, so the check for position 1 in `resolve` no longer matches
  // and the list's 3 is used instead of 12.
  own_workers.add("$workers", {CmTypes::make_u32(3)});
  EXPECT_EQ(own_workers.resolve(Factor::name("$workers")), 3u);
  Objects bad_workers;
  // Once the file has its own object, a bad first value is an error; the worker count is no
  // fallback.
  bad_workers.add("$workers", {CmTypes::make_f64(3)});
  EXPECT_EQ(fatal_message(bad_workers, Factor::name("$workers")),
            "Variable '$workers' found but does not contain a valid number");

  // Without the reserved entries (an index of another map type), "$workers" is still the
  // worker count.
  const std::vector<std::vector<CmTypes>> no_values;
  const std::map<std::string, std::uint16_t> empty_index;
  EXPECT_EQ(Factor::name("$workers").resolve(no_values, empty_index, 5), 5u);

  // Digits given as a name are not read as a number, and the empty name fails here because this
  // index has no such key.
  for (const char* missing : {"8", "", "$Workers", " n", "n "}) {
    SCOPED_TRACE(missing);
    Objects objects;
    objects.add("n", {CmTypes::make_u8(1)});
    EXPECT_EQ(fatal_message(objects, Factor::name(missing)),
              fmt::format("Variable '{}' not found or does not contain a number", missing));
  }
}

}  // namespace
}  // namespace korva::factor
