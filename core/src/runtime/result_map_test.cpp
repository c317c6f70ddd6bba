/*
 * Checks the result map from a single thread, using values whose bits or holder counts give away a
 * wrong store. A cell is addressed by slot, node and index; tests write through set and read back
 * through get and is_present, which have to agree. Ownership is judged from outside: a test keeps
 * its own copy of a heap-held value and watches the count in the shared block move as cells take,
 * replace or drop it. The fixture gives each of its tests a fresh map of two rows, while the tests
 * of rows, shapes and sizes build maps of their own.
 */
#include "runtime/result_map.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/fatal.hpp"

namespace korva::runtime {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Sets just the three fields that address a cell; the rest of NodeInfo keeps its defaults. Nothing
// is checked here, so tests can also build addresses outside the map.
NodeInfo cell(std::uint64_t slot, std::uint16_t node, std::uint64_t index) {
  NodeInfo info;
  info.slot = slot;
  info.node = node;
  info.index = index;
  return info;
}

// Holders of a shared payload: the map's own share shows up here.
std::uint64_t holders(const CmTypes& v) {
  // The value must be of a kind that has a shared block. The count includes v itself: a string
  // known only to the test reads 1, and 2 once a cell holds it too.
  return __atomic_load_n(&korva_value_block(&v.raw())->holders, __ATOMIC_ACQUIRE);
}

KorvaTypeId probe_type_id() { return korva_type_id_from_name("result map probe"); }
// A boxed value that owns no memory.
constexpr KorvaBoxVTable kProbeVTable = {nullptr, 0, 0, probe_type_id};

// Compares the whole raw struct instead of using ==, so a NaN matches itself when its bits are
// kept and -0.0 differs from 0.0.
bool same_bits(const CmTypes& a, const CmTypes& b) {
  return std::memcmp(&a.raw(), &b.raw(), sizeof(KorvaValue)) == 0;
}

// Factors 3, 1 and 2 over 2 rows: 6 cells per row.
class ResultMapTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kFactors[] = {3, 1, 2};
  LockFreeResultMap map_{kFactors, 2};
};

// A cell's number is slot * 6 + the node's offset + index. With offsets 0, 3 and 4, slot 1, node
// 2, index 1 gives 6 + 4 + 1 = 11.
TEST_F(ResultMapTest, CellsFollowTheRowNodeInstanceLayout) {
  EXPECT_EQ(map_.cells_per_slot(), 6u);
  EXPECT_THAT(std::vector<std::uint64_t>(map_.node_offsets().begin(), map_.node_offsets().end()),
              ::testing::ElementsAre(0, 3, 4));
  EXPECT_EQ(map_.num_nodes(), 3u);
  EXPECT_EQ(map_.num_slots(), 2u);
  struct Case {
    std::uint64_t slot, node, index;
    std::optional<std::uint64_t> cell;
  };
  // The last four cases each leave the range in one coordinate. Index 3 of node 0 would come out
  // as cell 3 by plain arithmetic, which belongs to node 1, so the index has to be checked against
  // the node's own factor.
  const Case cases[] = {
      {0, 0, 0, 0},
      {0, 0, 2, 2},
      {0, 1, 0, 3},
      {0, 2, 1, 5},
      {1, 0, 0, 6},
      {1, 2, 1, 11},
      {1, 1, 0, 9},
      {0, 0, 3, std::nullopt},
      {0, 1, 1, std::nullopt},
      {0, 3, 0, std::nullopt},
      {2, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_.cell_index(c.slot, c.node, c.index), c.cell)
        << "slot " << c.slot << " node " << c.node << " index " << c.index;
  }
}

TEST_F(ResultMapTest, NewMapHoldsNothingAnywhere) {
  // Each loop runs one step past its bound (slot 2, node 3, and index 3 even for nodes with fewer
  // instances), so reads outside the map are covered as well as empty cells.
  for (std::uint64_t s = 0; s <= 2; ++s) {
    for (std::uint16_t n = 0; n <= 3; ++n) {
      for (std::uint64_t i = 0; i <= 3; ++i) {
        EXPECT_FALSE(map_.get(cell(s, n, i)).has_value()) << s << "/" << n << "/" << i;
        EXPECT_FALSE(map_.is_present(s, n, i));
      }
    }
  }
}

// Each inline kind, None included, reads back bit for bit, whatever the payload word had to do with
// it.
TEST_F(ResultMapTest, InlineValuesReadBackBitForBit) {
  float nan_with_payload;
  const std::uint32_t nan_bits = 0x7FC0'1234u;
  // Copying the bits sets the NaN's payload exactly; a payload lost on the way through the map
  // then shows up in same_bits.
  std::memcpy(&nan_with_payload, &nan_bits, sizeof nan_bits);
  const CmTypes cases[] = {
      CmTypes::make_i8(-1),
      CmTypes::make_i8(std::numeric_limits<std::int8_t>::min()),
      CmTypes::make_i16(-300),
      CmTypes::make_i32(std::numeric_limits<std::int32_t>::min()),
      CmTypes::make_i64(std::numeric_limits<std::int64_t>::min()),
      CmTypes::make_u8(255),
      CmTypes::make_u16(65535),
      CmTypes::make_u32(4'000'000'000u),
      CmTypes::make_u64(std::numeric_limits<std::uint64_t>::max()),
      CmTypes::make_f32(nan_with_payload),
      CmTypes::make_f32(-0.0f),
      CmTypes::make_f64(-0.0),
      CmTypes::make_f64(std::numeric_limits<double>::denorm_min()),
      CmTypes::make_bool(true),
      CmTypes::make_bool(false),
      CmTypes::make_char(U'\u00e9'),
      CmTypes::make_char(U'\U0010FFFF'),
      CmTypes::make_usize(std::numeric_limits<std::uint64_t>::max()),
      CmTypes::make_isize(-1),
      CmTypes::make_none(),
  };
  // All values go through the same cell, so each one also replaces a value of another kind or
  // payload. Bits left over from the previous write would make the comparison fail.
  for (const CmTypes& value : cases) {
    map_.set(cell(1, 0, 2), value);
    const std::optional<CmTypes> got = map_.get(cell(1, 0, 2));
    ASSERT_TRUE(got.has_value()) << value.debug_text();
    EXPECT_TRUE(same_bits(*got, value)) << value.debug_text() << " read as " << got->debug_text();
    EXPECT_TRUE(map_.is_present(1, 0, 2));
  }
}

// A Bool built by a plug-in with any non-zero byte is true; a Char that is no Unicode scalar
// value reads back as NUL.
TEST_F(ResultMapTest, InlineValuesFromPluginsAreNormalised) {
  // Starts from a well-formed Bool and changes only its payload byte, so the kind stays Bool while
  // the byte is neither 0 nor 1.
  KorvaValue odd_bool = korva_value_bool(1);
  odd_bool.byte1 = 0x80;
  struct Case {
    KorvaValue raw;
    CmTypes expected;
  };
  // 0xD800 and 0xDFFF are the two ends of the surrogate range, and 0x110000 is the first number
  // above the last Unicode scalar value, 0x10FFFF.
  const Case cases[] = {
      {odd_bool, CmTypes::make_bool(true)},
      {korva_value_char(0xD800), CmTypes::make_char(U'\0')},
      {korva_value_char(0xDFFF), CmTypes::make_char(U'\0')},
      {korva_value_char(0x110000), CmTypes::make_char(U'\0')},
  };
  for (const Case& c : cases) {
    map_.set(cell(0, 1, 0), CmTypes::adopt(c.raw));
    const auto got = map_.get(cell(0, 1, 0));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same_bits(*got, c.expected)) << got->debug_text();
  }
}

// The inline kinds have codes 1 to 15, and the mapping must work in both directions: F64 gives
// code 1, and code 1 gives the tag of F64 again.
TEST(ResultMapStateCodes, FollowTheirOwnTableNotTheValueTags) {
  struct Case {
    Kind kind;
    std::uint8_t code;
  };
  const Case cases[] = {
      {Kind::F64, 1},   {Kind::F32, 2},    {Kind::I64, 3},    {Kind::U64, 4},   {Kind::I32, 5},
      {Kind::U32, 6},   {Kind::I16, 7},    {Kind::U16, 8},    {Kind::I8, 9},    {Kind::U8, 10},
      {Kind::Bool, 11}, {Kind::Usize, 12}, {Kind::Isize, 13}, {Kind::Char, 14}, {Kind::None, 15},
  };
  for (const Case& c : cases) {
    const auto tag = static_cast<std::uint8_t>(c.kind);
    EXPECT_EQ(state_code_of_tag(tag), c.code) << kind_name(c.kind);
    EXPECT_EQ(tag_of_state_code(c.code), tag) << kind_name(c.kind);
  }
  // The tags in this range share the one boxed code, so the state alone cannot tell them apart.
  // None is skipped because the table above gives it a code of its own, 15.
  for (std::uint8_t tag = KORVA_TAG_I128; tag <= KORVA_TAG_ANY_HELD; ++tag) {
    if (tag == KORVA_TAG_NONE) continue;
    EXPECT_EQ(state_code_of_tag(tag), kStateBoxed) << int{tag};
  }
  // These codes lie on both sides of 1 to 15 and must decode to the "no value" tag, not to the tag
  // of some inline kind.
  for (const std::uint8_t code : {0, 16, 254, 255}) {
    EXPECT_EQ(tag_of_state_code(code), kNoValueTag) << int{code};
  }
}

// Every kind that is not inline comes back as an equal value (or, for the kinds that equal
// nothing, the same shared block).
TEST_F(ResultMapTest, HeapHeldValuesComeBackWhole) {
  std::vector<CmTypes> cases;
  // The low 64 bits of this number are all zero, so it comes back right only if the upper half is
  // carried too.
  cases.push_back(CmTypes::make_i128(-(Int128{1} << 100)));
  cases.push_back(CmTypes::make_u128(~UInt128{0}));
  cases.push_back(CmTypes::make_string("a result"));
  cases.push_back(CmTypes::make_complex32(C32{{1.5f, -2.0f}}));
  cases.push_back(CmTypes::make_complex64(C64{{0.25, 4.0}}));
  cases.push_back(CmTypes::make_vec_cmt({CmTypes::make_i32(1), CmTypes::make_string("x")}));
  cases.push_back(CmTypes::make_ref(7));
  cases.push_back(CmTypes::make_res(3));
  cases.push_back(CmTypes::make_dep(0x1'0002));
  cases.push_back(CmTypes::make_barrier("b"));
  cases.push_back(CmTypes::make_init());
  cases.push_back(CmTypes::make_bytes(std::vector<std::uint8_t>{1, 2, 3}));
  cases.push_back(CmTypes::make_custom_type(KorvaBoxed{nullptr, &kProbeVTable}));
  // One cell serves all cases, so from the second pass on each write also replaces a heap-held
  // value of another kind.
  for (const CmTypes& value : cases) {
    map_.set(cell(0, 2, 1), value);
    EXPECT_TRUE(map_.is_present(0, 2, 1)) << value.debug_text();
    const auto got = map_.get(cell(0, 2, 1));
    ASSERT_TRUE(got.has_value()) << value.debug_text();
    EXPECT_EQ(got->kind(), value.kind());
    if (value.is(Kind::CustomType)) {
      EXPECT_EQ(got->custom_type_block(), value.custom_type_block());
    } else if (value.is(Kind::Init)) {
      EXPECT_TRUE(same_bits(*got, value));
    } else {
      EXPECT_TRUE(*got == value) << value.debug_text() << " read as " << got->debug_text();
    }
  }
}

// The count goes from 1 to 2 when the cell takes its share, then to 4 when a and b are read. Equal
// payload words show that both reads point at the same block and did not copy the text.
TEST_F(ResultMapTest, ReadsShareTheCellsPayloadAndLeaveItInPlace) {
  const CmTypes text = CmTypes::make_string("shared payload");
  map_.set(cell(1, 1, 0), text);
  EXPECT_EQ(holders(text), 2u);
  const auto a = map_.get(cell(1, 1, 0));
  const auto b = map_.get(cell(1, 1, 0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->raw().bytes8, text.raw().bytes8);
  EXPECT_EQ(b->raw().bytes8, text.raw().bytes8);
  EXPECT_EQ(holders(text), 4u);
  EXPECT_EQ(map_.get(cell(1, 1, 0))->as_str(), "shared payload");
}

// Whatever replaces a heap-held value, its share is given back at once; an inline value
// leaves no heap copy behind, and a heap-held value can follow an inline one again.
TEST_F(ResultMapTest, OverwritingReleasesTheReplacedValue) {
  const CmTypes first = CmTypes::make_string("first");
  const CmTypes second = CmTypes::make_vec_cmt({CmTypes::make_u8(1)});
  map_.set(cell(0, 0, 1), first);
  ASSERT_EQ(holders(first), 2u);
  map_.set(cell(0, 0, 1), second);
  EXPECT_EQ(holders(first), 1u);
  EXPECT_EQ(holders(second), 2u);
  map_.set(cell(0, 0, 1), CmTypes::make_i32(-5));
  EXPECT_EQ(holders(second), 1u);
  EXPECT_TRUE(same_bits(*map_.get(cell(0, 0, 1)), CmTypes::make_i32(-5)));
  // The count of first had fallen back to 1, so 2 means that this write took exactly one new
  // share.
  map_.set(cell(0, 0, 1), first);
  EXPECT_EQ(holders(first), 2u);
  EXPECT_EQ(map_.get(cell(0, 0, 1))->as_str(), "first");
}

// None is a value, not an empty cell: it replaces a heap-held value (giving its share back),
// is present, and is replaced in turn by a heap-held one.
TEST_F(ResultMapTest, NoneIsAPresentValueHeldWithoutABox) {
  const CmTypes text = CmTypes::make_string("before none");
  map_.set(cell(0, 2, 0), text);
  ASSERT_EQ(holders(text), 2u);
  map_.set(cell(0, 2, 0), CmTypes::make_none());
  EXPECT_EQ(holders(text), 1u);
  EXPECT_TRUE(map_.is_present(0, 2, 0));
  const auto none = map_.get(cell(0, 2, 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_none());
  map_.set(cell(0, 2, 0), text);
  EXPECT_EQ(map_.get(cell(0, 2, 0))->as_str(), "before none");
  // The cell holds None when the row is emptied, so the reinit has to clear a value without a box.
  // The final count of 1 shows that text was given back once and not a second time.
  map_.set(cell(0, 2, 0), CmTypes::make_none());
  map_.reinit_slot(0);
  EXPECT_FALSE(map_.is_present(0, 2, 0));
  EXPECT_EQ(holders(text), 1u);
}

TEST_F(ResultMapTest, StoringOutsideTheMapIsFatalAndReadingIsEmpty) {
  struct Case {
    NodeInfo info;
    const char* message;
  };
  // Slot and node are judged before the index: the last case is wrong in all three, yet its
  // message names slot and id. The index message appears only when the cell's row and node exist.
  const Case cases[] = {
      {cell(0, 0, 3), "Index 3 out of bounds for node 0"},
      {cell(1, 2, 2), "Index 2 out of bounds for node 2"},
      {cell(0, 3, 0), "Invalid node_info: slot=0, id=3"},
      {cell(2, 0, 0), "Invalid node_info: slot=2, id=0"},
      {cell(2, 3, 9), "Invalid node_info: slot=2, id=3"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(map_.get(c.info).has_value()) << c.message;
    EXPECT_FALSE(map_.is_present(c.info.slot, c.info.node, c.info.index)) << c.message;
    // A heap-held and an inline value are both tried, since the bounds must be enforced with the
    // same message for either way of storing.
    EXPECT_THAT([&] { map_.set(c.info, CmTypes::make_string("lost")); },
                ThrowsMessage<FatalError>(StrEq(c.message)));
    EXPECT_THAT([&] { map_.set(c.info, CmTypes::make_u8(1)); },
                ThrowsMessage<FatalError>(StrEq(c.message)));
  }
}

TEST(ResultMapRows, ReinitEmptiesOneRowAndReleasesItsValues) {
  const std::uint64_t factors[] = {2, 3};
  LockFreeResultMap map(factors, 3);
  const CmTypes text = CmTypes::make_string("row value");
  for (std::uint64_t s = 0; s < 3; ++s) {
    map.set(cell(s, 0, 0), CmTypes::make_u64(s));
    map.set(cell(s, 0, 1), CmTypes::make_none());
    // Each of the three rows takes one share of text, which with the test's own makes 4; emptying
    // row 1 leaves 3.
    map.set(cell(s, 1, 2), text);
  }
  ASSERT_EQ(holders(text), 4u);
  map.reinit_slot(1);
  EXPECT_EQ(holders(text), 3u);
  for (std::uint64_t s = 0; s < 3; ++s) {
    for (std::uint16_t n = 0; n < 2; ++n) {
      for (std::uint64_t i = 0; i < factors[n]; ++i) {
        // Node 0 was written at both its indices and node 1 only at index 2, so the remaining
        // cells must stay empty in all rows.
        const bool written = (n == 0) || i == 2;
        EXPECT_EQ(map.is_present(s, n, i), written && s != 1) << s << "/" << n << "/" << i;
        EXPECT_EQ(map.get(cell(s, n, i)).has_value(), written && s != 1);
      }
    }
  }
  EXPECT_EQ(map.get(cell(2, 0, 0))->as_u64(), 2u);
  // An emptied row takes values again, and a second reinit of an empty row is harmless.
  map.set(cell(1, 1, 2), text);
  EXPECT_EQ(map.get(cell(1, 1, 2))->as_str(), "row value");
  map.reinit_slot(1);
  map.reinit_slot(1);
  EXPECT_FALSE(map.is_present(1, 1, 2));
  EXPECT_THAT([&] { map.reinit_slot(3); },
              ThrowsMessage<FatalError>(StrEq("Slot 3 out of bounds")));
}

TEST(ResultMapRows, DestructionReleasesEveryHeapHeldValue) {
  const CmTypes text = CmTypes::make_string("kept until the map goes");
  {
    const std::uint64_t factors[] = {4};
    LockFreeResultMap map(factors, 2);
    // The index picks the row by parity, so the four shares are spread over both rows and the
    // holders number 5. Overwriting cell (0, 0, 0) with an inline value gives one back, leaving 4,
    // and destroying the map must release the other three.
    for (std::uint64_t i = 0; i < 4; ++i) map.set(cell(i % 2, 0, i), text);
    map.set(cell(0, 0, 0), CmTypes::make_f64(1.0));
    EXPECT_EQ(holders(text), 4u);
  }
  EXPECT_EQ(holders(text), 1u);
}

TEST(ResultMapShapes, MapsWithoutRowsOrNodesHoldNothing) {
  struct Case {
    std::vector<std::uint64_t> factors;
    std::uint64_t slots;
    const char* message;  // of a set at (0, 0, 0)
  };
  // Without rows or without nodes the address itself is invalid. With factors of 0 the node exists
  // but has no instances, so the index is what gets refused.
  const Case cases[] = {
      {{2, 2}, 0, "Invalid node_info: slot=0, id=0"},
      {{}, 4, "Invalid node_info: slot=0, id=0"},
      {{0, 0}, 2, "Index 0 out of bounds for node 0"},
  };
  for (const Case& c : cases) {
    LockFreeResultMap map(c.factors, c.slots);
    EXPECT_FALSE(map.get(cell(0, 0, 0)).has_value());
    EXPECT_FALSE(map.is_present(0, 0, 0));
    EXPECT_THAT([&] { map.set(cell(0, 0, 0), CmTypes::make_i8(1)); },
                ThrowsMessage<FatalError>(StrEq(c.message)));
  }
}

TEST(ResultMapShapes, SizesThatDoNotFitAreRefused) {
  // This is 2^63, so two such factors add up to 2^64, which wraps to 0 in 64 bits. An unchecked
  // sum would look like a row without cells.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  const std::vector<std::uint64_t> overflowing_sum = {huge, huge};
  EXPECT_THROW(LockFreeResultMap(overflowing_sum, 1), FatalError);
  // Here the row size fits, but 2^40 cells times 2^24 rows is again 2^64, so the product needs a
  // check separate from the sum.
  const std::vector<std::uint64_t> overflowing_product = {std::uint64_t{1} << 40};
  EXPECT_THROW(LockFreeResultMap(overflowing_product, 1 << 24), FatalError);
}

}  // namespace
}  // namespace korva::runtime
