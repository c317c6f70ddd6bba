/*
 * Checks the JSON snapshot against states the tests set up themselves. One test compares the
 * entire text with a golden file; others plant counters, a bitmap or assignments and look at the
 * matching part of the value tree. The TestState objects are const, yet the runtime behind rt can
 * still be written, which is how the values get in.
 */
#include "runtime/dump.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "graph/graph_test_util.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "runtime/slot_management.hpp"

namespace korva::runtime {
namespace {

using testing::node;

// A missing file yields an empty string rather than an error, so the golden test asserts on that
// before comparing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

graph_compiled::GraphCompiled small_graph() {
  return testing::compile_nodes({node("a", 4), node("b", 4, {graph_test_util::res(0)}),
                                 node("c", 2, {graph_test_util::res(1)})});
}

// Thread and worker numbers are fixed because they appear in the golden text; changing either
// needs a new golden file.
testing::TestState state(std::uint64_t slots, std::uint64_t max_streams) {
  RuntimeSettings s;
  s.slots = slots;
  s.max_streams = max_streams;
  s.system_threads = 2;
  s.workers = 3;
  return testing::make_test_state(small_graph(), s);
}

TEST(StateDump, FreshTwoSlotStateMatchesTheGoldenText) {
  const testing::TestState t = state(2, 5);
  const std::string golden =
      read_file(KORVA_SOURCE_DIR "/core/src/runtime/dump_fresh_two_slots.golden");
  ASSERT_FALSE(golden.empty()) << "golden file missing";
  // The comparison is exact and the dump ends without a newline, so the golden file must too.
  EXPECT_EQ(StateDumper::dump(t.rt), golden);
}

// Takes two separate dumps, so it relies on nothing changing the state between them.
TEST(StateDump, ValueAndTextAgree) {
  const testing::TestState t = state(2, 5);
  EXPECT_EQ(nlohmann::json::parse(StateDumper::dump(t.rt)), StateDumper::dump_value(t.rt));
}

struct BitmapCase {
  std::uint64_t bits;
  const char* text;
};

TEST(StateDump, ActiveBitmapInLowerCaseHexWithoutLeadingZeros) {
  const BitmapCase cases[] = {
      {0, "0x0"}, {0x5, "0x5"}, {0xabc, "0xabc"}, {~std::uint64_t{0}, "0xffffffffffffffff"}};
  const testing::TestState t = state(64, 100);
  for (const BitmapCase& c : cases) {
    // Stored straight into the bitmap without assigning streams, so the slot objects need not
    // match it; only the formatting is checked.
    t.rt->slot_data.active_bitmap->value.store(c.bits);
    EXPECT_EQ(StateDumper::dump_value(t.rt)["slot_data"]["active_bitmap"], c.text) << c.text;
  }
}

TEST(StateDump, SixtyFourAssignedSlotsShowEveryStreamAndAFullBitmap) {
  const testing::TestState t = state(64, 100);
  for (std::uint64_t s = 0; s < 64; ++s) {
    // Stops at the first failure, because the size checks below need 64 successful assignments.
    ASSERT_TRUE(slot_management::assign_stream_to_available_slot(t.rt, s).has_value()) << s;
  }
  const nlohmann::json doc = StateDumper::dump_value(t.rt);
  EXPECT_EQ(doc["slot_data"]["active_bitmap"], "0xffffffffffffffff");
  ASSERT_EQ(doc["slot_data"]["running_streams"].size(), 64u);
  ASSERT_EQ(doc["slot_data"]["slots"].size(), 64u);
  for (std::uint64_t s = 0; s < 64; ++s) {
    const nlohmann::json& slot = doc["slot_data"]["slots"][s];
    EXPECT_EQ(slot["slot"], s);
    EXPECT_EQ(slot["state"], "active") << s;
    // Asks only for some stream, so the test does not depend on which slot a stream was given.
    EXPECT_FALSE(slot["stream_id"].is_null()) << s;
    EXPECT_GE(slot["generation"].get<std::uint64_t>(), 1u) << s;
  }
}

TEST(StateDump, NetworkCountersParkedStreamsAndDiscards) {
  const testing::TestState t = state(2, 5);
  NetworkInfra& n = t.rt->network;
  n.streams_received->store(7);
  n.dropped_streams->store(2);
  n.parked_packets.store(3);
  n.discards.duplicate.store(1);
  n.discards.out_of_range.store(2);
  n.discards.late.store(4);
  n.discards.no_stream_id.store(100);  // not a discard of an admitted stream's packet
  // operator[] creates an empty entry, which is enough because the dump lists only keys. 9 goes in
  // before 4, while the expected list is ascending.
  n.pending_packets[9];
  n.pending_packets[4];
  n.receive_finished->store(true);
  const nlohmann::json net = StateDumper::dump_value(t.rt)["network"];
  EXPECT_EQ(net["streams_received"], 7u);
  EXPECT_EQ(net["dropped_streams"], 2u);
  EXPECT_EQ(net["parked_packets"], 3u);
  // 1 + 2 + 4 = 7; counting no_stream_id as well would give 107.
  EXPECT_EQ(net["discarded_packets"], 7u);
  EXPECT_EQ(net["receive_finished"], true);
  EXPECT_EQ(net["parked_streams"], nlohmann::json::array({4, 9}));
}

TEST(StateDump, StreamlessSlotAndMissingStateAreNull) {
  const testing::TestState t = state(2, 5);
  t.rt->slot_data.stream_id[1].store(42);
  {
    // The exclusive lock pairs with the shared one in dump_value. It must be released before that
    // call, which would otherwise try to take the same lock on the same thread.
    std::unique_lock guard(t.rt->slot_data.slot_states->lock);
    t.rt->slot_data.slot_states->value.resize(1);
  }
  const nlohmann::json slots = StateDumper::dump_value(t.rt)["slot_data"]["slots"];
  EXPECT_TRUE(slots[0]["stream_id"].is_null());
  // Slot 0 keeps its entry, so shortening the list to one affects slot 1 alone.
  EXPECT_EQ(slots[0]["state"], "inactive");
  EXPECT_EQ(slots[1]["stream_id"], 42u);
  EXPECT_TRUE(slots[1]["state"].is_null());
}

}  // namespace
}  // namespace korva::runtime
