// The value boundary with a plug-in written in plain C: values cross in both directions
// through the calling form, and every holder is given back exactly once (the asan preset
// and the valgrind run of this test check for leaks and double frees).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korva/types/cm_types.hpp"
#include "plugin_c_fixture.h"

namespace korva {
namespace {

// The C fixture's node functions, called the way the runtime calls registered ones.
CmTypes call(KorvaNodeFn fn, const std::vector<CmTypes>& args) {
  // The arguments are lent as a plain C array and stay owned by the vector. The returned value
  // belongs to the caller, so adopt takes it without adding a holder.
  return CmTypes::adopt(fn(CmTypes::as_raw(args.data()), args.size()));
}

TEST(PluginBoundary, ValuesBuiltInCAreCopiedComparedAndPrinted) {
  struct Case {
    KorvaValue (*build)();
    CmTypes same_in_cpp;
    const char* debug;
  };
  const Case cases[] = {
      {c_fixture_string, CmTypes::make_string("caf\u00e9\n"), "String(\"caf\u00e9\\n\")"},
      {c_fixture_barrier, CmTypes::make_barrier("stage-2"), R"(Barrier("stage-2"))"},
      {c_fixture_bytes, CmTypes::make_bytes(std::vector<std::uint8_t>{1, 2, 3, 4, 5}),
       "Bytes(len=5)"},
      {c_fixture_nested,
       CmTypes::make_vec_cmt(
           {CmTypes::make_i32(1),
            CmTypes::make_vec_cmt({CmTypes::make_string("in"), CmTypes::make_u8(7)}),
            CmTypes::make_vec_cmt({})}),
       R"(VecCmt([I32(1), VecCmt([String("in"), U8(7)]), VecCmt([])]))"},
      {c_fixture_i128, CmTypes::make_i128(-2), "I128(-2)"},
      {c_fixture_complex64, CmTypes::make_complex64({{1.5, -2.25}}),
       "Complex64(C64(Complex { re: 1.5, im: -2.25 }))"},
  };
  for (const auto& c : cases) {
    CmTypes from_c = CmTypes::adopt(c.build());
    CmTypes copy = from_c;
    EXPECT_TRUE(copy == c.same_in_cpp) << c.debug;
    EXPECT_TRUE(c.same_in_cpp == from_c) << c.debug;
    // Drops the first holder before the copy is printed, which shows that the copy keeps the
    // contents alive by itself.
    from_c = CmTypes();
    EXPECT_EQ(copy.debug_text(), c.debug);
  }
  // The text reaches back through the C layout unchanged (the fixture wrote the UTF-8 bytes).
  EXPECT_EQ(CmTypes::adopt(c_fixture_string()).as_string(), "caf\u00e9\n");
}

TEST(PluginBoundary, CustomTypeFromCIsDestroyedOnceThroughItsTable) {
  int destroyed = 0;
  {
    CmTypes custom = CmTypes::adopt(c_fixture_custom(&destroyed, 17));
    EXPECT_EQ(custom.debug_text(), "CustomType");
    CmTypes copy = custom;
    // A custom value does not even equal its own copy, so tests have to look at the payload or the
    // type id.
    EXPECT_FALSE(copy == custom);
    CmTypes held = *custom.to_any_held();
    CmTypes text = call(c_fixture_describe, {custom, held});
    EXPECT_EQ(text.as_str(), "Custom:17;AnyHeld:17");
    const KorvaTypeId id = custom.custom_type_block()->boxed.vtable->type_id();
    EXPECT_TRUE(korva_type_id_equal(id, c_fixture_custom_type_id()));
    // Two holders remain, copy and held, so nothing may be destroyed yet. The end of the block
    // drops both and the counter reaches 1.
    custom = CmTypes();
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(PluginBoundary, CReadsValuesBuiltInCpp) {
  int destroyed = 0;
  const std::vector<CmTypes> args = {
      CmTypes::make_bool(true),
      CmTypes::make_i32(-7),
      CmTypes::make_i64(1ll << 40),
      CmTypes::make_f64(2.5),
      CmTypes::make_string("text"),
      CmTypes::make_barrier("b"),
      CmTypes::make_u128((UInt128(3) << 64) | 9),
      CmTypes::make_complex32({{0.5f, -1.5f}}),
      CmTypes::make_bytes(std::vector<std::uint8_t>{9, 8}),
      CmTypes::make_vec_cmt({CmTypes::make_none(), CmTypes::make_vec_cmt({CmTypes::make_u8(1)})}),
      CmTypes::adopt(c_fixture_custom(&destroyed, 5)),
  };
  CmTypes text = call(c_fixture_describe, args);
  // Fractions arrive scaled: 2.5 times 4 is 10, and 0.5 and -1.5 times 2 are 1 and -3. The 128-bit
  // value prints its low half first, so (3 << 64) | 9 reads 9,3.
  EXPECT_EQ(text.as_str(),
            "Bool:1;I32:-7;I64:1099511627776;F64x4:10;String:text;Barrier:b;U128:9,3;"
            "Complex32x2:1,-3;Bytes:2,9,8;[None [U8:1]];Custom:5");
  // No argument was released by the callee.
  for (const auto& a : args) {
    // Only shared kinds have a block with a holder count. A count of 1 also shows that the callee
    // kept no copy.
    if (korva_tag_is_shared(a.tag())) {
      EXPECT_EQ(korva_value_block(&a.raw())->holders, 1u) << a.debug_text();
    }
  }
  EXPECT_EQ(call(c_fixture_describe, {}).as_str(), "");
}

TEST(PluginBoundary, CopiesKeptByCOutliveTheArguments) {
  int destroyed = 0;
  CmTypes kept;
  {
    std::vector<CmTypes> args = {CmTypes::make_string("shared"),
                                 CmTypes::adopt(c_fixture_custom(&destroyed, 1)),
                                 CmTypes::adopt(c_fixture_nested())};
    kept = call(c_fixture_keep_copies, args);
    // One holder is the argument and one the copy inside kept. The extra copy the fixture takes of
    // its first argument is already gone.
    EXPECT_EQ(korva_value_block(&args[0].raw())->holders, 2u);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(kept.debug_text(),
            R"(VecCmt([String("shared"), CustomType, VecCmt([I32(1), VecCmt([String("in"), )"
            R"(U8(7)]), VecCmt([])])]))");
  kept = CmTypes();
  EXPECT_EQ(destroyed, 1);
}

// The same shape as c_fixture_deep, built in C++.
CmTypes deep_in_cpp(std::uint64_t depth) {
  CmTypes v = CmTypes::make_i32(0);
  for (std::uint64_t level = 1; level <= depth; ++level) {
    std::vector<CmTypes> items;
    items.push_back(CmTypes::make_i32(static_cast<std::int32_t>(level)));
    // Moving hands the inner value over without a second holder, and v is assigned afresh two
    // lines below.
    items.push_back(std::move(v));
    items.push_back(CmTypes::make_string("s"));
    v = CmTypes::make_vec_cmt(std::move(items));
  }
  return v;
}

// At this depth a function that called itself once per level would risk running out of stack, so
// comparing, printing and releasing are each exercised on the full chain.
TEST(PluginBoundary, MillionLevelValuesFromCArePrintedComparedAndReleased) {
  constexpr std::uint64_t kDepth = 1'000'000;
  {
    const CmTypes from_c = CmTypes::adopt(c_fixture_deep(kDepth, nullptr));
    const CmTypes from_cpp = deep_in_cpp(kDepth);
    EXPECT_TRUE(from_c == from_cpp);
    // One level fewer already differs in the outermost number, 999999 against 1000000.
    EXPECT_FALSE(from_c == CmTypes::adopt(c_fixture_deep(kDepth - 1, nullptr)));
    std::string expected;
    // Openings run from the outermost level down to 1, then come the core and one closing per
    // level. For depth 1 that is VecCmt([I32(1), I32(0), String("s")]).
    for (std::uint64_t level = kDepth; level >= 1; --level) {
      expected += "VecCmt([I32(" + std::to_string(level) + "), ";
    }
    expected += "I32(0)";
    for (std::uint64_t level = 0; level < kDepth; ++level) expected += R"(, String("s")]))";
    // EXPECT_TRUE keeps a failure from printing both texts, which are many megabytes long.
    EXPECT_TRUE(from_c.debug_text() == expected);
    EXPECT_TRUE(from_cpp.debug_text() == expected);
  }
  // Released by either side, the value at the bottom is destroyed exactly once.
  int destroyed = 0;
  CmTypes by_cpp = CmTypes::adopt(c_fixture_deep(kDepth, &destroyed));
  // Both chains count into the same int, so releasing the first must give 1 and the second 2.
  KorvaValue by_c = c_fixture_deep(kDepth, &destroyed);
  by_cpp = CmTypes();
  EXPECT_EQ(destroyed, 1);
  c_fixture_release(&by_c);
  EXPECT_EQ(destroyed, 2);
  // Releasing from C also resets the caller's variable to None.
  EXPECT_EQ(by_c.tag, KORVA_TAG_NONE);
}

TEST(PluginBoundary, BytesBuiltInCComeBackWithoutACopy) {
  CmTypes v = CmTypes::adopt(c_fixture_bytes());
  // The address has to be noted before the take, because v gives its buffer away there. Equal
  // addresses and the capacity of 8 set in C show that the same allocation came back.
  const std::uint8_t* data = v.as_bytes()->data();
  auto taken = std::move(v).take_bytes();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->data(), data);
  EXPECT_EQ(taken->size(), 5u);
  EXPECT_EQ(taken->capacity(), 8u);
}

}  // namespace
}  // namespace korva
