/*
 * Checks the tagged value type from the outside: raw bytes, holder counts, equality, debug text,
 * deep nesting, the lock word and type ids. Small helpers box objects that bump a counter when
 * destroyed, so a test builds values, copies, moves or drops them, and compares the counter and
 * the block's holder count after each step. Counters are written through raw pointers when a value
 * is released, so they have to outlive the values that carry them. Tables of cases cover layout,
 * equality and text, while the nesting tests build values and their expected text with a matching
 * pair of helpers. Several tests write header counts, block fields or the lock word directly to
 * reach states that would otherwise take too long or depend on timing.
 */
#include "korva/types/cm_types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace korva {
namespace {

using ::testing::ElementsAre;

// Boxed objects whose destruction is counted, so a test sees exactly how often the value
// model destroyed them.
struct Counted {
  // Borrowed from the test and written through on destruction, so the counter must be declared
  // before, and outlive, any value holding this box.
  int* destroyed;
  int payload;
};

// Only counts. It does not free the object's memory, which is left to the code that releases the
// box.
void destroy_counted(void* object) { ++*static_cast<Counted*>(object)->destroyed; }
KorvaTypeId counted_type_id() { return korva_type_id_from_name("korva::test::Counted"); }

// Size and alignment describe the allocation made in box_counted, so they must keep matching the
// struct if a field is added.
const KorvaBoxVTable kCountedTable = {destroy_counted, sizeof(Counted), alignof(Counted),
                                      counted_type_id};

// The returned box owns its object but has no destructor of its own. Wrapping it in a value is
// what gets the object destroyed later.
KorvaBoxed box_counted(int* destroyed, int payload = 0) {
  // korva_alloc returns raw memory. Plain assignment is enough to fill it because the struct is
  // trivial.
  auto* c = static_cast<Counted*>(korva_alloc(sizeof(Counted)));
  *c = Counted{destroyed, payload};
  return KorvaBoxed{c, &kCountedTable};
}

// A plain, non-atomic read, so the number is only meaningful while no other thread copies or
// releases the value. The tests call it only on kinds that live in a shared block.
std::uint64_t holders(const CmTypes& v) { return korva_value_block(&v.raw())->holders; }

CmTypes custom(int* destroyed, int payload = 0) {
  return CmTypes::make_custom_type(box_counted(destroyed, payload));
}

// --- Layout -------------------------------------------------------------------------------

TEST(CmTypesLayout, ScalarsSitAtTheirOffsets) {
  // One expected encoding: the tag in byte 0, then width payload bytes starting at offset. None
  // and Init have width 0, so nothing is copied and their bits stay 0.
  struct Case {
    CmTypes value;
    std::uint8_t tag;
    std::size_t offset;
    std::size_t width;
    std::uint64_t bits;
  };
  // For kinds with a payload, the offset equals the width, which places the payload at its natural
  // alignment after the one-byte tag. An I16 therefore skips byte 1 and sits in bytes 2 and 3, and
  // an I64 fills bytes 8 to 15. Negative inputs show that the stored pattern is exactly as wide as
  // the type: -2 is 0xFE as I8 and 0xFFFE as I16.
  const Case cases[] = {
      {CmTypes::make_bool(true), 0, 1, 1, 1},
      {CmTypes::make_i8(-2), 1, 1, 1, 0xFE},
      {CmTypes::make_i16(-2), 2, 2, 2, 0xFFFE},
      {CmTypes::make_i32(-2), 3, 4, 4, 0xFFFFFFFE},
      {CmTypes::make_i64(-2), 4, 8, 8, 0xFFFFFFFFFFFFFFFE},
      {CmTypes::make_u8(200), 5, 1, 1, 200},
      {CmTypes::make_u16(60000), 6, 2, 2, 60000},
      {CmTypes::make_u32(4000000000u), 7, 4, 4, 4000000000u},
      {CmTypes::make_u64(1ull << 40), 8, 8, 8, 1ull << 40},
      {CmTypes::make_f32(1.0f), 9, 4, 4, 0x3F800000},
      {CmTypes::make_f64(1.0), 10, 8, 8, 0x3FF0000000000000},
      {CmTypes::make_char(U'\u00e9'), 11, 4, 4, 0xE9},
      {CmTypes::make_usize(7), 12, 8, 8, 7},
      {CmTypes::make_isize(-1), 13, 8, 8, ~0ull},
      {CmTypes::make_ref(3), 20, 8, 8, 3},
      {CmTypes::make_res(4), 21, 8, 8, 4},
      {CmTypes::make_dep(5), 22, 8, 8, 5},
      {CmTypes::make_none(), 24, 0, 0, 0},
      {CmTypes::make_init(), 25, 0, 0, 0},
  };
  for (const auto& c : cases) {
    unsigned char bytes[24];
    // Copying the bytes out lets the test inspect the representation without reading the object
    // through an unrelated type.
    std::memcpy(bytes, &c.value, sizeof bytes);
    EXPECT_EQ(bytes[0], c.tag);
    std::uint64_t bits = 0;
    // Fills only the low bytes of a zeroed word, which yields the number on a little-endian
    // machine. For I16 -2 the bytes FE FF become 0xFFFE.
    std::memcpy(&bits, bytes + c.offset, c.width);
    EXPECT_EQ(bits, c.bits) << "tag " << int{c.tag};
  }
}

TEST(CmTypesLayout, SharedBlocksHoldTheirPayloadFromByte16) {
  const CmTypes s = CmTypes::make_string("hello");
  const auto* block = reinterpret_cast<const unsigned char*>(korva_value_block(&s.raw()));
  // The length is kept in the value itself, beside the block pointer, so it can be read without
  // touching the block.
  EXPECT_EQ(s.raw().bytes16, 5u);
  EXPECT_EQ(std::memcmp(block + 16, "hello", 5), 0);
  EXPECT_EQ(korva_value_block(&s.raw())->holders, 1u);
  EXPECT_EQ(korva_value_block(&s.raw())->weak, 1u);

  // -(2^70) has 64 zero low bits, and its high half is -(2^6), which is all ones shifted left by
  // 6. A swap of the halves or a lost sign would show here.
  const CmTypes i = CmTypes::make_i128(-(Int128(1) << 70));
  const auto* ib = reinterpret_cast<const KorvaInt128Block*>(korva_value_block(&i.raw()));
  EXPECT_EQ(ib->lo, 0u);
  EXPECT_EQ(ib->hi, ~std::uint64_t{0} << 6);

  const CmTypes c = CmTypes::make_complex32(C32{{1.5f, -2.0f}});
  const auto* cb = reinterpret_cast<const KorvaComplex32Block*>(korva_value_block(&c.raw()));
  EXPECT_EQ(cb->re, 1.5f);
  EXPECT_EQ(cb->im, -2.0f);
}

TEST(CmTypesLayout, ArgumentArraysConvertWithoutCopying) {
  std::vector<CmTypes> args;
  args.push_back(CmTypes::make_i32(1));
  args.push_back(CmTypes::make_string("x"));
  // The raw pointer is a view into the vector, which keeps ownership of the elements. It is valid
  // only until the vector reallocates or dies.
  const KorvaValue* raw = CmTypes::as_raw(args.data());
  EXPECT_EQ(static_cast<const void*>(raw), static_cast<const void*>(args.data()));
  EXPECT_EQ(raw[1].tag, KORVA_TAG_STRING);
  // Checking index 1 rather than 0 also proves that both types have the same stride. A size
  // difference would leave element 0 correct and break this one.
  EXPECT_EQ(&CmTypes::from_raw(raw)[1], &args[1]);
}

// --- Copy and release ---------------------------------------------------------------------

TEST(CmTypesOwnership, CopyAddsAHolderAndMoveLeavesNone) {
  CmTypes a = CmTypes::make_string("text");
  CmTypes b = a;
  EXPECT_EQ(holders(a), 2u);
  EXPECT_EQ(b.raw().bytes8, a.raw().bytes8);  // same block, nothing deep-copied
  // Moving transfers a's place in the count, so it stays at 2 for b and c, and a becomes None and
  // owns nothing.
  CmTypes c = std::move(a);
  EXPECT_TRUE(a.is_none());
  EXPECT_EQ(holders(c), 2u);
  a = c;  // copy-assign over None
  EXPECT_EQ(holders(c), 3u);
  a = CmTypes::make_i32(1);  // overwriting releases the holder
  EXPECT_EQ(holders(c), 2u);
  // An assignment that released the old content before taking the new one could drop the block it
  // is about to copy.
  c = c;  // self-assignment keeps the count
  EXPECT_EQ(holders(c), 2u);
}

TEST(CmTypesOwnership, CopyOutlivesTheOriginal) {
  int destroyed = 0;
  std::vector<CmTypes> copies;
  {
    // The originals live only in this inner scope. Each block has two holders after the loop
    // below, and leaving the scope takes that back to one.
    const CmTypes values[] = {
        CmTypes::make_string("s"),
        CmTypes::make_barrier("b"),
        CmTypes::make_i128(-5),
        CmTypes::make_u128(UInt128(1) << 100),
        CmTypes::make_complex64({{1, 2}}),
        CmTypes::make_vec_cmt({CmTypes::make_i32(1)}),
        CmTypes::make_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3)),
        custom(&destroyed),
    };
    for (const auto& v : values) copies.push_back(v);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(copies[0].as_str(), "s");
  EXPECT_EQ(copies[1].as_barrier(), "b");
  EXPECT_EQ(copies[2].as_i128(), Int128(-5));
  EXPECT_EQ(copies[3].as_u128(), UInt128(1) << 100);
  EXPECT_EQ(copies[4].as_complex64(), (C64{{1, 2}}));
  EXPECT_EQ(copies[5].as_vec_cmt()->size(), 1u);
  EXPECT_EQ(copies[6].as_bytes()->size(), 3u);
  // Exactly one holder per kind means the originals gave up their share and the copies took only
  // one each. A count of 2 here would be a leak.
  for (const auto& v : copies) EXPECT_EQ(holders(v), 1u) << v.debug_text();
  copies.clear();
  EXPECT_EQ(destroyed, 1);
}

TEST(CmTypesOwnership, LastCopyOfAVecCmtReleasesNestedBlocks) {
  int destroyed = 0;
  CmTypes inner_custom = custom(&destroyed);
  CmTypes inner_text = CmTypes::make_string("nested");
  CmTypes outer = CmTypes::make_vec_cmt(
      {CmTypes::make_vec_cmt({inner_custom, inner_text}), custom(&destroyed), inner_text});
  // Leaves the nested array as the only holder of this box, so its object can be destroyed only if
  // the release descends two levels.
  inner_custom = CmTypes();
  // The three holders are the local variable, the entry in the nested array and the entry in the
  // outer array. The temporaries used to build the lists are already gone.
  EXPECT_EQ(holders(inner_text), 3u);
  CmTypes copy = outer;
  outer = CmTypes();
  EXPECT_EQ(destroyed, 0);  // the copy still holds everything
  // The last holder of the outer block goes away, so both boxed objects are destroyed: one in the
  // nested array and one directly in the outer array. The text falls back to its local holder.
  copy = CmTypes();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(holders(inner_text), 1u);
}

TEST(CmTypesOwnership, NestedValuesAreReleasedInOrderAndSharedOnesSurvive) {
  // Static, because the lambda in the table must convert to a plain function pointer and so cannot
  // capture a local. It is cleared first so that an earlier run in the same process leaves nothing
  // behind.
  static std::vector<int> order;
  order.clear();
  static const KorvaBoxVTable table = {[](void* p) { order.push_back(*static_cast<int*>(p)); },
                                       sizeof(int), alignof(int), counted_type_id};
  const auto boxed = [](int n) {
    auto* p = static_cast<int*>(korva_alloc(sizeof(int)));
    *p = n;
    return CmTypes::make_custom_type(KorvaBoxed{p, &table});
  };
  // [1, [2, [3], <kept>, 4], 5, [], 6]: a block still held elsewhere is left whole.
  CmTypes kept = CmTypes::make_vec_cmt({CmTypes::make_i32(9), CmTypes::make_string("kept")});
  {
    // Built from the inside out. Moving each finished vector into the next level hands its
    // elements on without leaving a second holder behind.
    std::vector<CmTypes> deepest;
    deepest.push_back(boxed(3));
    std::vector<CmTypes> middle;
    middle.push_back(boxed(2));
    middle.push_back(CmTypes::make_vec_cmt(std::move(deepest)));
    // Copied, not moved, so this block has a holder outside the tree and must survive the tree's
    // release.
    middle.push_back(kept);
    middle.push_back(boxed(4));
    std::vector<CmTypes> top;
    top.push_back(boxed(1));
    top.push_back(CmTypes::make_vec_cmt(std::move(middle)));
    top.push_back(boxed(5));
    top.push_back(CmTypes::make_vec_cmt(std::vector<CmTypes>{}));
    top.push_back(boxed(6));
    CmTypes v = CmTypes::make_vec_cmt(std::move(top));
    // One holder is the local and the other is the entry inside the middle array.
    EXPECT_EQ(holders(kept), 2u);
  }
  // Destruction runs depth first and left to right. After the nested array yields 3, the release
  // has to come back to its parent for 4 and then to the top level for 5 and 6. The kept block and
  // the empty array add nothing to the list.
  EXPECT_THAT(order, ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(holders(kept), 1u);
  // Printing and comparing read the elements, so they would expose a kept block whose contents had
  // been released although its count looked right.
  EXPECT_EQ(kept.debug_text(), R"(VecCmt([I32(9), String("kept")]))");
  EXPECT_EQ(kept, CmTypes::make_vec_cmt({CmTypes::make_i32(9), CmTypes::make_string("kept")}));
}

TEST(CmTypesOwnership, BoxOfSizeZeroIsDestroyedButNotFreed) {
  static int destroyed = 0;
  static char object;  // not heap memory: freeing it would be caught by the allocator
  // Size 0 says there is no allocation behind the pointer, so release runs the destroy function
  // and leaves the memory alone.
  static const KorvaBoxVTable table = {[](void*) { ++destroyed; }, 0, 0,
                                       counted_type_id};  // alignment 0 counts as 1
  { CmTypes v = CmTypes::make_custom_type(KorvaBoxed{&object, &table}); }
  EXPECT_EQ(destroyed, 1);
}

TEST(CmTypesOwnership, VecAnyDestroysEveryElementInOrder) {
  // Static for the same reason as in the nested test: a lambda without captures can still reach
  // it.
  static std::vector<int> order;
  order.clear();
  static const KorvaBoxVTable table = {[](void* p) { order.push_back(*static_cast<int*>(p)); },
                                       sizeof(int), alignof(int), counted_type_id};
  std::vector<KorvaBoxed> boxes;
  for (int i = 0; i < 3; ++i) {
    auto* p = static_cast<int*>(korva_alloc(sizeof(int)));
    *p = i;
    boxes.push_back({p, &table});
  }
  { CmTypes v = CmTypes::make_vec_any(boxes); }
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
}

// Its alignment is larger than the 16-byte block header, which forces padding between the header
// and the object.
struct alignas(64) Wide {
  int* destroyed;
  char pad[56];
};

TEST(CmTypesOwnership, SlicedTypeObjectIsAlignedAndDestroyedOnce) {
  static const KorvaSlicedVTable table = {[](void* p) { ++*static_cast<Wide*>(p)->destroyed; },
                                          sizeof(Wide), alignof(Wide)};
  int destroyed = 0;
  void* object = nullptr;
  // Allocates the block and reports where the object belongs. The storage is still raw, and the
  // caller must construct the object before the last holder leaves, because the destroy function
  // reads its counter pointer.
  CmTypes v = CmTypes::make_sliced_type(&table, &object);
  new (object) Wide{&destroyed, {}};
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(object) % 64, 0u);
  // The object cannot start at byte 16, so it moves up to the next multiple of its alignment,
  // which is 64.
  EXPECT_EQ(static_cast<char*>(object) - reinterpret_cast<char*>(korva_value_block(&v.raw())), 64);
  CmTypes copy = v;
  v = CmTypes();
  EXPECT_EQ(destroyed, 0);
  copy = CmTypes();
  EXPECT_EQ(destroyed, 1);
}

using CmTypesDeathTest = ::testing::Test;

TEST(CmTypesDeathTest, AlignmentThatIsNotAPowerOfTwoIsFatal) {
  static const KorvaBoxVTable table = {nullptr, 4, 3, counted_type_id};
  // The statement runs in a child process that is expected to exit with code 101 and this message
  // on stderr. The null destroy entry is therefore never needed in the parent.
  EXPECT_EXIT(
      {
        CmTypes v = CmTypes::make_custom_type(KorvaBoxed{korva_alloc(4), &table});
      },
      ::testing::ExitedWithCode(101),
      "fatal error in thread 'main': interface table gives alignment 3, which is not a power "
      "of two");
}

TEST(CmTypesDeathTest, CopyAbortsSilentlyOnlyPastTheHolderLimit) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // 2^63: one past 2^63 - 1
  CmTypes v = CmTypes::make_string("x");
  KorvaBlockHeader* h = korva_value_block(&v.raw());
  // Writes the count directly, since reaching it through copies would take 2^63 - 1 of them.
  h->holders = kLimit - 1;
  {
    // The check looks at the count before the increment: 2^63 - 1 passes and becomes 2^63. Leaving
    // the scope takes it back down by one.
    CmTypes at_limit = v;  // previous count 2^63 - 1 is still allowed
    EXPECT_EQ(h->holders, kLimit);
  }
  h->holders = kLimit;
  // With 2^63 already stored, the next copy must abort. It happens in a child process, and the
  // empty matcher requires that nothing is written to stderr.
  EXPECT_EXIT({ CmTypes past = v; }, ::testing::KilledBySignal(SIGABRT), ::testing::IsEmpty());
  // Restores the true count. With the inflated one, v's destructor would not be the last release
  // and the block would leak.
  h->holders = 1;
}

TEST(CmTypesOwnership, AnyHeldSharesTheCustomTypeBlock) {
  int destroyed = 0;
  CmTypes c = custom(&destroyed, 42);
  std::optional<CmTypes> held = c.to_any_held();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->kind(), Kind::AnyHeld);
  EXPECT_EQ(held->raw().bytes8, c.raw().bytes8);
  // The held value points at the box inside the original's block, not at a copy of it, so the
  // pointer is good only while some holder keeps that block alive.
  EXPECT_EQ(held->any_held_boxed(), &c.custom_type_block()->boxed);
  EXPECT_EQ(static_cast<const Counted*>(held->any_held_boxed()->value)->payload, 42);
  EXPECT_EQ(holders(c), 2u);
  CmTypes held_copy = *held;  // copies the direct pointer unchanged
  EXPECT_EQ(held_copy.any_held_boxed(), held->any_held_boxed());
  // Once c and held are gone, held_copy alone keeps the block, which shows that the derived kind
  // counts as a full holder.
  c = CmTypes();
  held.reset();
  EXPECT_EQ(destroyed, 0);
  held_copy = CmTypes();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(CmTypes::make_i32(1).to_any_held().has_value());
}

TEST(CmTypesOwnership, BytesWrapAndComeBackWithoutACopy) {
  OwnedBytes packet = OwnedBytes::copy_of(std::vector<std::uint8_t>{1, 2, 3, 4});
  // Remembered before the move. Comparing later pointers with it proves that the buffer itself
  // travels and is never copied.
  const std::uint8_t* address = packet.data();
  CmTypes v = CmTypes::make_bytes(std::move(packet));
  EXPECT_EQ(v.as_bytes()->data(), address);

  CmTypes copy = v;
  auto shared = std::move(v).take_bytes();  // two holders: the value comes back unchanged
  ASSERT_FALSE(shared.has_value());
  // A refused take moves the value into the error, so it has to be put back into v or the bytes
  // would be lost with the result object.
  v = std::move(shared.error());
  EXPECT_EQ(v.as_bytes()->data(), address);
  copy = CmTypes();

  // With the other copy gone, v is the only holder, so the buffer can be handed out and v is left
  // as None.
  auto taken = std::move(v).take_bytes();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(v.is_none());
  EXPECT_EQ(taken->data(), address);
  EXPECT_THAT(std::vector<std::uint8_t>(taken->span().begin(), taken->span().end()),
              ElementsAre(1, 2, 3, 4));

  // A value of another kind is also returned whole through the error, so the caller loses nothing
  // by asking.
  auto not_bytes = CmTypes::make_string("x").take_bytes();
  ASSERT_FALSE(not_bytes.has_value());
  EXPECT_EQ(not_bytes.error().as_str(), "x");

  auto empty = CmTypes::make_bytes(OwnedBytes()).take_bytes();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
}

TEST(CmTypesOwnership, KeptBytesBlockWrapsAgainWhenNobodyHoldsIt) {
  OwnedBytes packet = OwnedBytes::copy_of(std::vector<std::uint8_t>{5, 6});
  const std::uint8_t* address = packet.data();
  // Here the caller supplies the block, so a later take can give it back for reuse along with the
  // buffer.
  CmTypes v = CmTypes::make_bytes(BytesBlock::make(), std::move(packet));
  // Kept only as an address to compare with. It shows below that the second wrap uses this very
  // block and not a new allocation.
  const void* block = korva_value_block(&v.raw());
  EXPECT_EQ(v.as_bytes()->data(), address);

  CmTypes copy = v;
  // Reusing a block that another value still points to would change that value, so a shared block
  // is refused just as in take_bytes.
  auto shared = std::move(v).take_bytes_keep_block();  // still held: nothing taken
  ASSERT_FALSE(shared.has_value());
  v = std::move(shared.error());
  copy = CmTypes();

  auto taken = std::move(v).take_bytes_keep_block();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(v.is_none());
  EXPECT_EQ(taken->first.data(), address);
  ASSERT_TRUE(taken->second);
  // The kept block carries the next buffer, which copies of the value share as before.
  CmTypes again = CmTypes::make_bytes(std::move(taken->second), std::move(taken->first));
  EXPECT_EQ(korva_value_block(&again.raw()), block);
  // The reused block must count holders like a new one. Dropping the first value right after this
  // leaves the copy as sole owner of readable bytes.
  CmTypes held = again;
  again = CmTypes();
  EXPECT_THAT(std::vector<std::uint8_t>(held.as_bytes()->begin(), held.as_bytes()->end()),
              ElementsAre(5, 6));
  // No block given: a fresh one.
  CmTypes fresh =
      CmTypes::make_bytes(BytesBlock(), OwnedBytes::copy_of(std::vector<std::uint8_t>{1}));
  EXPECT_EQ(fresh.as_bytes()->size(), 1u);
  EXPECT_FALSE(CmTypes::make_u64(1).take_bytes_keep_block().has_value());
}

TEST(OptionalCmTypes, EmptyIsTag31In24Bytes) {
  OptionalCmTypes slot;
  unsigned char tag;
  // The tag is the first byte of the slot, so the empty state needs no flag beside the value.
  std::memcpy(&tag, &slot, 1);
  EXPECT_EQ(tag, 31);
  EXPECT_FALSE(slot.has_value());
  EXPECT_FALSE(slot.take().has_value());

  CmTypes text = CmTypes::make_string("r");
  slot = text;
  EXPECT_TRUE(slot.has_value());
  EXPECT_EQ(holders(text), 2u);
  OptionalCmTypes copy = slot;
  EXPECT_EQ(holders(text), 3u);
  // take moves the slot's holder out, so the count stays at 3 for text, copy and out until the two
  // resets below bring it to 1.
  std::optional<CmTypes> out = slot.take();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->as_str(), "r");
  EXPECT_FALSE(slot.has_value());
  copy.reset();
  out.reset();
  EXPECT_EQ(holders(text), 1u);
  // None is a value, not the empty state.
  EXPECT_TRUE(OptionalCmTypes(CmTypes::make_none()).has_value());
}

// --- Equality -----------------------------------------------------------------------------

TEST(CmTypesEquality, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  int destroyed = 0;
  // Used on both sides of its row, so the NaN rule must hold even when the operands are copies of
  // one value.
  const CmTypes nan_value = CmTypes::make_f64(nan);
  const CmTypes custom_value = custom(&destroyed);
  const CmTypes any_held = *custom_value.to_any_held();
  const CmTypes bytes = CmTypes::make_bytes(std::vector<std::uint8_t>{1, 2});
  const CmTypes vec_any = CmTypes::make_vec_any({});
  struct Case {
    const char* name;
    CmTypes a;
    CmTypes b;
    bool equal;
  };
  // Kinds are compared before contents, so I32 5 differs from I64 5 and a String differs from a
  // Barrier with the same text. Blocks of their own do not matter for strings, arrays or bytes,
  // where contents decide. The Bool row stores byte 7 to show that truth is compared and not the
  // stored byte.
  const Case cases[] = {
      {"NaN and its copy", nan_value, nan_value, false},
      {"F32 NaN", CmTypes::make_f32(NAN), CmTypes::make_f32(NAN), false},
      {"+0 and -0", CmTypes::make_f64(0.0), CmTypes::make_f64(-0.0), true},
      {"F32 +0 and -0", CmTypes::make_f32(0.0f), CmTypes::make_f32(-0.0f), true},
      {"I32 5 and I64 5", CmTypes::make_i32(5), CmTypes::make_i64(5), false},
      {"Ref 3 and Usize 3", CmTypes::make_ref(3), CmTypes::make_usize(3), false},
      {"String and Barrier", CmTypes::make_string("a"), CmTypes::make_barrier("a"), false},
      {"I64 equal", CmTypes::make_i64(-9), CmTypes::make_i64(-9), true},
      {"U8 differ", CmTypes::make_u8(1), CmTypes::make_u8(2), false},
      {"Bool any non-zero byte is true", CmTypes::adopt(korva_value_u8_tagged(0, 7)),
       CmTypes::make_bool(true), true},
      {"Char", CmTypes::make_char(U'x'), CmTypes::make_char(U'x'), true},
      {"I128", CmTypes::make_i128(-1), CmTypes::make_i128(-1), true},
      {"U128 differ", CmTypes::make_u128(1), CmTypes::make_u128(UInt128(1) << 64), false},
      {"Strings in two blocks", CmTypes::make_string("same"), CmTypes::make_string("same"), true},
      {"Strings of different length", CmTypes::make_string("ab"), CmTypes::make_string("abc"),
       false},
      {"Complex32 equal", CmTypes::make_complex32({{1, 2}}), CmTypes::make_complex32({{1, 2}}),
       true},
      {"Complex64 NaN part", CmTypes::make_complex64({{nan, 0}}),
       CmTypes::make_complex64({{nan, 0}}), false},
      {"empty VecCmt", CmTypes::make_vec_cmt({}), CmTypes::make_vec_cmt({}), true},
      {"VecCmt equal", CmTypes::make_vec_cmt({CmTypes::make_i32(1), CmTypes::make_string("x")}),
       CmTypes::make_vec_cmt({CmTypes::make_i32(1), CmTypes::make_string("x")}), true},
      {"VecCmt lengths", CmTypes::make_vec_cmt({CmTypes::make_i32(1)}),
       CmTypes::make_vec_cmt({CmTypes::make_i32(1), CmTypes::make_i32(1)}), false},
      {"VecCmt holding NaN and its copy", CmTypes::make_vec_cmt({nan_value}), CmTypes(), false},
      {"None", CmTypes::make_none(), CmTypes::make_none(), true},
      {"Init", CmTypes::make_init(), CmTypes::make_init(), true},
      {"None and Init", CmTypes::make_none(), CmTypes::make_init(), false},
      {"CustomType and its copy", custom_value, custom_value, false},
      {"VecCmt holding a CustomType and its copy", CmTypes::make_vec_cmt({custom_value}), CmTypes(),
       false},
      {"AnyHeld with itself", any_held, any_held, false},
      {"VecAny and its copy", vec_any, vec_any, false},
      {"Bytes sharing one block", bytes, bytes, true},
      {"Bytes with equal bytes", bytes, CmTypes::make_bytes(std::vector<std::uint8_t>{1, 2}), true},
      {"Bytes that differ", bytes, CmTypes::make_bytes(std::vector<std::uint8_t>{1, 3}), false},
  };
  // The substitution gives the arrays holding NaN or a CustomType a second operand that shares the
  // same block. A shortcut that called equal block pointers equal would get those rows wrong,
  // although it is right for Bytes. Rows whose first operand is None are left as written.
  for (const auto& c : cases) {
    // A default second operand stands for a copy of the first.
    const CmTypes b = c.b.is_none() && !c.a.is_none() ? c.a : c.b;
    EXPECT_EQ(c.a == b, c.equal) << c.name;
    // The reversed order is asserted only where neither side is an AnyHeld.
    if (c.a.kind() != Kind::AnyHeld && b.kind() != Kind::AnyHeld) {
      EXPECT_EQ(b == c.a, c.equal) << c.name << " (swapped)";
    }
  }
}

TEST(CmTypesEquality, AnyHeldIsUnequalToAnything) {
  int destroyed = 0;
  const CmTypes c = custom(&destroyed);
  const CmTypes held = *c.to_any_held();
  // Covers itself, the value it was made from and an unrelated kind, with the AnyHeld on the left
  // each time.
  for (const CmTypes& other : {held, c, CmTypes::make_none()}) EXPECT_FALSE(held == other);
}

TEST(CmTypesEquality, SharedBytesCompareWithoutReadingTheBytes) {
  // The data pointer is never dereferenced when both values hold the same block; a pointer
  // that cannot be read proves it (ASan and the MMU would both catch a read).
  auto* block = static_cast<KorvaBytesBlock*>(korva_alloc(sizeof(KorvaBytesBlock)));
  korva_block_init(&block->header);
  block->capacity = 0;
  // This address was never allocated, so the test also relies on release leaving it alone. The
  // block is marked with capacity 0.
  block->data = reinterpret_cast<std::uint8_t*>(std::uintptr_t{16});
  // A non-zero length matters: with length 0 a byte comparison would read nothing and the test
  // would pass without the shortcut.
  block->length = 1u << 30;
  CmTypes a = CmTypes::adopt(korva_value_with_block(KORVA_TAG_BYTES, block, 0));
  CmTypes b = a;
  EXPECT_TRUE(a == b);
}

// --- Debug text and text access -----------------------------------------------------------

TEST(CmTypesDebugText, Table) {
  // Declared before the table so that it still exists when the table's boxed values are destroyed
  // at the end of the test.
  int destroyed = 0;
  struct Case {
    CmTypes value;
    const char* text;
  };
  // The floats pin where the notation changes: 1e15 is written out while 1e16 keeps its exponent,
  // and 0.0001 is written out while 1e-5 is not. NaN prints without its sign, but negative zero
  // keeps it. Each quote mark is escaped only inside its own delimiter, so an apostrophe is
  // escaped in a Char and not in a String. A surrogate code point and an invalid byte both print
  // as the replacement character, and a combining accent is printed as an escape.
  const Case cases[] = {
      {CmTypes::make_bool(true), "Bool(true)"},
      {CmTypes::make_bool(false), "Bool(false)"},
      {CmTypes::make_i8(-128), "I8(-128)"},
      {CmTypes::make_i16(-300), "I16(-300)"},
      {CmTypes::make_i32(-5), "I32(-5)"},
      {CmTypes::make_i64(std::numeric_limits<std::int64_t>::min()), "I64(-9223372036854775808)"},
      {CmTypes::make_u8(255), "U8(255)"},
      {CmTypes::make_u16(65535), "U16(65535)"},
      {CmTypes::make_u32(7), "U32(7)"},
      {CmTypes::make_u64(18446744073709551615ull), "U64(18446744073709551615)"},
      {CmTypes::make_f64(1.0), "F64(1.0)"},
      {CmTypes::make_f64(1e16), "F64(1e16)"},
      {CmTypes::make_f64(1e15), "F64(1000000000000000.0)"},
      {CmTypes::make_f64(-0.0), "F64(-0.0)"},
      {CmTypes::make_f64(-std::numeric_limits<double>::quiet_NaN()), "F64(NaN)"},
      {CmTypes::make_f64(std::numeric_limits<double>::infinity()), "F64(inf)"},
      {CmTypes::make_f32(1e-5f), "F32(1e-5)"},
      {CmTypes::make_f32(0.1f), "F32(0.1)"},
      {CmTypes::make_f32(123456790.0f), "F32(123456790.0)"},
      {CmTypes::make_f32(1e-4f), "F32(0.0001)"},
      {CmTypes::make_char(U'\''), R"(Char('\''))"},
      {CmTypes::make_char(U'"'), R"(Char('"'))"},
      {CmTypes::adopt(korva_value_char(0xD800)), R"(Char('\u{fffd}'))"},
      {CmTypes::make_usize(3), "Usize(3)"},
      {CmTypes::make_isize(-3), "Isize(-3)"},
      {CmTypes::make_i128(static_cast<Int128>(UInt128(1) << 127)),
       "I128(-170141183460469231731687303715884105728)"},
      {CmTypes::make_u128(~UInt128(0)), "U128(340282366920938463463374607431768211455)"},
      {CmTypes::make_string("line\nquote\"e\u0301"), R"(String("line\nquote\"e\u{301}"))"},
      {CmTypes::make_string("it's"), R"(String("it's"))"},
      {CmTypes::make_string("\xff"), R"(String("\u{fffd}"))"},
      {CmTypes::make_complex32({{1.0f, 2.0f}}), "Complex32(C32(Complex { re: 1.0, im: 2.0 }))"},
      {CmTypes::make_complex64({{0.1, -1e20}}), "Complex64(C64(Complex { re: 0.1, im: -1e20 }))"},
      {CmTypes::make_vec_cmt({CmTypes::make_i32(1), CmTypes::make_i32(2)}),
       "VecCmt([I32(1), I32(2)])"},
      {CmTypes::make_vec_cmt({}), "VecCmt([])"},
      {CmTypes::make_vec_cmt(
           {CmTypes::make_vec_cmt({CmTypes::make_string("a")}), CmTypes::make_none()}),
       R"(VecCmt([VecCmt([String("a")]), None]))"},
      {CmTypes::make_ref(0), "Ref(0)"},
      {CmTypes::make_res(1), "Res(1)"},
      {CmTypes::make_dep(2), "Dep(2)"},
      {CmTypes::make_barrier("sync\t1"), R"(Barrier("sync\t1"))"},
      {CmTypes::make_none(), "None"},
      {CmTypes::make_init(), "Init"},
      {custom(&destroyed), "CustomType"},
      {CmTypes::make_vec_any({}), "VecAny[0]"},
      {CmTypes::make_bytes(std::vector<std::uint8_t>{1, 2, 3}), "Bytes(len=3)"},
      {*custom(&destroyed).to_any_held(), "AnyHeld"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.debug_text(), c.text);
    // Formatting with an empty specification must agree with debug_text for each row.
    EXPECT_EQ(fmt::format("{}", c.value), c.text);
  }
}

TEST(CmTypesDebugText, OpaqueKindsPrintTheirNames) {
  // No destroy function is given, so the storage can stay unconstructed when the temporary value
  // is released.
  static const KorvaSlicedVTable table = {nullptr, 8, 8};
  void* object = nullptr;
  EXPECT_EQ(CmTypes::make_sliced_type(&table, &object).debug_text(), "SlicedType");
  int destroyed = 0;
  std::vector<KorvaBoxed> boxes = {box_counted(&destroyed), box_counted(&destroyed)};
  EXPECT_EQ(CmTypes::make_vec_any(boxes).debug_text(), "VecAny[2]");
  // The array was a temporary, so both of its objects are gone by the end of the previous
  // statement.
  EXPECT_EQ(destroyed, 2);
}

TEST(CmTypesDebugText, WidthAppliesToTheWholeValueOnly) {
  const CmTypes v = CmTypes::make_vec_cmt({CmTypes::make_i32(1)});
  // The text is 16 characters long, so a width of 19 adds three spaces in front. The nested I32(1)
  // gets no padding of its own.
  EXPECT_EQ(fmt::format("{:>19}", v), "   VecCmt([I32(1)])");
  EXPECT_EQ(fmt::format("{:<10}|", CmTypes::make_i32(7)), "I32(7)    |");
}

TEST(CmTypesDebugText, VecAnyLengthIsReadUnderTheSharedLock) {
  int destroyed = 0;
  std::vector<KorvaBoxed> boxes = {box_counted(&destroyed), box_counted(&destroyed)};
  CmTypes v = CmTypes::make_vec_any(boxes);
  // Borrowed from v, which must stay alive while the block is edited here and read on the other
  // thread.
  KorvaVecAnyBlock* block = v.vec_any_block();
  std::future<std::string> text;
  {
    ExclusiveLockGuard writer(block->lock);
    // The reader is started while the exclusive lock is held, so debug_text can only get its
    // shared lock once the guard leaves this scope.
    text = std::async(std::launch::async, [&v] { return v.debug_text(); });
    // Whenever the reader runs, it cannot see the array before this writer is done.
    block->data = static_cast<KorvaBoxed*>(std::realloc(block->data, 3 * sizeof(KorvaBoxed)));
    block->data[2] = box_counted(&destroyed);
    block->capacity = 3;
    block->length = 3;
  }
  ASSERT_EQ(text.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Three, not the original two: the reader saw the array after the new pointer, element and
  // length were all in place.
  EXPECT_EQ(text.get(), "VecAny[3]");
}

// --- Depth ---------------------------------------------------------------------------------

// Where each level of a deep value puts its nested array among its other elements: last
// (nothing follows it) or before a sibling (a level still has work after the nested one).
struct DeepShape {
  const char* name;
  bool sibling_before;
  bool sibling_after;
};

// The depth test indexes a parallel array by position, so a shape added or moved here needs the
// same change there.
constexpr DeepShape kDeepShapes[] = {
    {"chain", false, false}, {"sibling before", true, false}, {"sibling after", false, true}};

// Wraps the innermost value depth times, so depth 0 returns it unchanged. A chain of depth 2
// around I32(7) is VecCmt([VecCmt([I32(7)])]).
CmTypes deep_value(const DeepShape& shape, std::size_t depth, CmTypes innermost) {
  CmTypes v = std::move(innermost);
  for (std::size_t i = 0; i < depth; ++i) {
    std::vector<CmTypes> level;
    if (shape.sibling_before) level.push_back(CmTypes::make_u8(1));
    // Moving keeps a single holder per level, so dropping the outermost value really releases the
    // entire chain.
    level.push_back(std::move(v));
    // This sibling has a block of its own, so release still has real work to do at each level
    // after the nested array is finished.
    if (shape.sibling_after) level.push_back(CmTypes::make_string("s"));
    v = CmTypes::make_vec_cmt(std::move(level));
  }
  return v;
}

// Must mirror deep_value. Each level prints the same prefix and suffix, so repeating them around
// the innermost text is enough: "sibling after" at depth 2 gives VecCmt([VecCmt([I32(7),
// String("s")]), String("s")]).
std::string deep_text(const DeepShape& shape, std::size_t depth, std::string_view innermost) {
  std::string open = shape.sibling_before ? "VecCmt([U8(1), " : "VecCmt([";
  std::string close = shape.sibling_after ? R"(, String("s")]))" : "])";
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += innermost;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Far past any thread stack a recursive walk could use: with recursion, print and compare
// overflowed an 8 MB stack at 10^5 levels, release at 10^6.
TEST(CmTypesDepth, DeepValuesArePrintedComparedAndReleased) {
  // Matched to the shapes by index: the plain chain gets a million levels and the two with
  // siblings get 200,000.
  const std::size_t depths[] = {1'000'000, 200'000, 200'000};  // by shape
  for (std::size_t s = 0; s < std::size(kDeepShapes); ++s) {
    const DeepShape& shape = kDeepShapes[s];
    const std::size_t depth = depths[s];
    SCOPED_TRACE(shape.name);
    // Lives outside the inner scope so that it can be read after the deep values are released.
    int destroyed = 0;
    {
      const CmTypes a = deep_value(shape, depth, CmTypes::make_i32(7));
      const CmTypes b = deep_value(shape, depth, CmTypes::make_i32(7));
      const CmTypes differs = deep_value(shape, depth, CmTypes::make_i32(8));
      const CmTypes opaque = deep_value(shape, depth, custom(&destroyed));
      // Plain boolean checks are used because a failed EXPECT_EQ would print both operands, and
      // the chain's text alone is about 10 million characters.
      EXPECT_TRUE(a == b);
      EXPECT_FALSE(a == differs);
      EXPECT_FALSE(a == opaque);
      EXPECT_FALSE(opaque == opaque);  // a CustomType at the bottom is unequal to itself
      EXPECT_TRUE(a.debug_text() == deep_text(shape, depth, "I32(7)"));
      EXPECT_TRUE(opaque.debug_text() == deep_text(shape, depth, "CustomType"));
      EXPECT_EQ(destroyed, 0);
    }
    // The only counted object sits at the very bottom, so a count of 1 shows that the release
    // reached the last level and did so once.
    EXPECT_EQ(destroyed, 1);
  }
}

TEST(CmTypesDepth, NestingPastTheInlineFramesComparesEveryLevel) {
  // Depths around the frames kept without allocation; the difference sits at the bottom
  // or in the outermost sibling, so every level must be walked or the first checked.
  for (std::size_t depth : {1u, 15u, 16u, 17u, 40u}) {
    for (const DeepShape& shape : kDeepShapes) {
      SCOPED_TRACE(testing::Message() << shape.name << " depth " << depth);
      const CmTypes a = deep_value(shape, depth, CmTypes::make_i32(7));
      EXPECT_EQ(a, deep_value(shape, depth, CmTypes::make_i32(7)));
      EXPECT_NE(a, deep_value(shape, depth, CmTypes::make_i32(8)));
      // One extra level puts an array where the other value has its I32, so the walk must notice a
      // difference of kind at the bottom.
      EXPECT_NE(a, deep_value(shape, depth + 1, CmTypes::make_i32(7)));
      EXPECT_EQ(a.debug_text(), deep_text(shape, depth, "I32(7)"));
    }
  }
}

TEST(CmTypesText, AsStringOnlyForString) {
  struct Case {
    CmTypes value;
    std::optional<std::string> text;
  };
  // A Barrier also carries text but is not a String, so it gives nothing. The text with a zero
  // byte is built with an explicit length of 3, and must come back with all three bytes.
  const Case cases[] = {
      {CmTypes::make_string("127.0.0.1"), "127.0.0.1"},
      {CmTypes::make_string(""), ""},
      {CmTypes::make_string(std::string_view("a\0b", 3)), std::string("a\0b", 3)},
      {CmTypes::make_barrier("127.0.0.1"), std::nullopt},
      {CmTypes::make_i32(1), std::nullopt},
      {CmTypes::make_none(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.as_string(), c.text) << c.value.debug_text();
}

TEST(CmTypesText, KindNames) {
  EXPECT_EQ(kind_name(Kind::Bool), "Bool");
  EXPECT_EQ(kind_name(Kind::VecCmt), "VecCmt");
  EXPECT_EQ(kind_name(Kind::AnyHeld), "AnyHeld");
  // 31 is the tag OptionalCmTypes uses for its empty state. It is not a kind, so it gets the
  // fallback name.
  EXPECT_EQ(kind_name(static_cast<Kind>(31)), "?");
}

// --- Lock word and type identity -----------------------------------------------------------

TEST(LockWord, SharedAndExclusiveExcludeEachOther) {
  std::uint64_t word = 0;
  ASSERT_TRUE(korva_lock_try_shared(&word));
  ASSERT_TRUE(korva_lock_try_shared(&word));
  // Two readers are inside, so a writer is refused. The word is 0 again once both have left, which
  // shows that the refused attempt left nothing behind in it.
  EXPECT_FALSE(korva_lock_try_exclusive(&word));
  korva_unlock_shared(&word);
  korva_unlock_shared(&word);
  EXPECT_EQ(word, 0u);
  ASSERT_TRUE(korva_lock_try_exclusive(&word));
  EXPECT_FALSE(korva_lock_try_shared(&word));
  EXPECT_FALSE(korva_lock_try_exclusive(&word));
  korva_unlock_exclusive(&word);
  EXPECT_EQ(word, 0u);
  // A waiting writer holds new readers back until it has had its turn.
  word = KORVA_LOCK_WRITER_WAITING | 1;
  EXPECT_FALSE(korva_lock_try_shared(&word));
  korva_unlock_shared(&word);
  EXPECT_TRUE(korva_lock_try_exclusive(&word));
  // The word equals the exclusive mark exactly, so taking the lock also cleared the waiting flag.
  EXPECT_EQ(word, KORVA_LOCK_EXCLUSIVE);
}

TEST(TypeId, FromNameIsTheFnv1a128Hash) {
  // Recomputes the hash with plain 128-bit arithmetic as an independent check. Unsigned overflow
  // wraps, which is the modulo 2^128 that the hash calls for.
  auto reference = [](const char* name) {
    UInt128 h = (UInt128(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
    // The two parts share no bits, so the OR is the same as the sum 2^88 + 0x13b.
    const UInt128 prime = (UInt128(1) << 88) | 0x13b;
    for (const char* p = name; *p; ++p) {
      // The XOR comes before the multiplication, and swapping them would give a different hash.
      // The cast keeps bytes above 0x7F from being sign-extended into the upper bits.
      h ^= static_cast<unsigned char>(*p);
      h *= prime;
    }
    return h;
  };
  for (const char* name : {"", "a", "korva::test::Counted", "PyObject"}) {
    const KorvaTypeId id = korva_type_id_from_name(name);
    const UInt128 want = reference(name);
    // The id stores the hash as two 64-bit halves, so each is compared on its own and a swap would
    // be noticed.
    EXPECT_EQ(id.lo, static_cast<std::uint64_t>(want)) << name;
    EXPECT_EQ(id.hi, static_cast<std::uint64_t>(want >> 64)) << name;
  }
  EXPECT_FALSE(korva_type_id_equal(korva_type_id_from_name("a"), korva_type_id_from_name("b")));
}

}  // namespace
}  // namespace korva
