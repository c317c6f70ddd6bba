/*
 * Checks packet admission, parking and intake by calling them directly on a runtime state built
 * for the test. Small node functions serve as the configuration's extract, id and index functions,
 * so a packet's stream and index follow from the literal bytes or number a test passes. Admission
 * tests read the caller's batch, parking tests read the pending buffer, and intake tests send
 * messages into the packet channel, run a pass and read the batches the driver recorded. Counters
 * and captured log events then show why a packet was refused. Each fixture test gets a fresh
 * state, so expected counts start at zero.
 */
#include "runtime/packet_processing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/slot_lifecycle.hpp"
#include "runtime/slot_test_util.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::packet_processing {
namespace {

using runtime::BatchItem;
using runtime::RuntimeSettings;
using runtime::SharedData;
using runtime::SlotState;
using runtime::testing::finish_stream;
using runtime::testing::make_slot_state;
using runtime::testing::network_graph;
using runtime::testing::RecordingDriver;
using runtime::testing::SlotTestState;

// Reads the first argument in place. The reference points into the caller's argument array, so it
// must not be used after the node function returns, and at least one argument must be present.
const CmTypes& arg0(const KorvaValue* args) { return *reinterpret_cast<const CmTypes*>(args); }

// Returns its first argument.
KorvaValue identity(const KorvaValue* args, std::uint64_t) {
  // Copies before `into_raw`, since the argument still belongs to the caller and only the copy may
  // be given away as the result.
  return CmTypes(arg0(args)).into_raw();
}
// The first byte of a Bytes argument as U64 (the stream id of the intake tests), or None.
KorvaValue first_byte(const KorvaValue* args, std::uint64_t) {
  const auto bytes = arg0(args).as_bytes();
  if (!bytes || bytes->empty()) return CmTypes::make_none().into_raw();
  return CmTypes::make_u64((*bytes)[0]).into_raw();
}
// Stream id of an extracted value: a U64 as it is, the first byte of Bytes.
KorvaValue id_of(const KorvaValue* args, std::uint64_t n) {
  // Two kinds reach this function: `first_byte` as extract function has already produced the U64,
  // while `IntakeKeepingBytes` extracts the whole Bytes, whose first byte is then read here. Both
  // give a packet {1, 2, 3} the stream id 1.
  if (arg0(args).is(Kind::Bytes)) return first_byte(args, n);
  return CmTypes(arg0(args)).into_raw();
}
// An F64 has no stream id in the conversion table, so this makes an id function whose result the
// intake must refuse.
KorvaValue as_f64(const KorvaValue*, std::uint64_t) { return CmTypes::make_f64(1.0).into_raw(); }

// The pool of 2 also limits how many returned buffers the return channel holds, which the intake
// tests count on.
RuntimeSettings settings(std::uint64_t slots, std::uint64_t max_streams) {
  RuntimeSettings s;
  s.slots = slots;
  s.max_streams = max_streams;
  s.recv_pool_size = 2;
  return s;
}

// Sets extraction and id but no index function, so packets that come through the intake are
// numbered in admission order. A message {1, 9} is extracted as U64 1, which is then also its
// stream id.
graph_struct::GraphNetworkConfig config(std::uint64_t stream_packets) {
  graph_struct::GraphNetworkConfig c;
  c.stream_packets = stream_packets;
  c.extract_packet_func = first_byte;
  c.id_function = id_of;
  return c;
}

// --- Conversions ----------------------------------------------------------------------------

struct IdCase {
  // Becomes the test's name suffix, so it must be unique in the table and made of letters, digits
  // or underscores.
  std::string name;
  CmTypes value;
  // Empty when the value gives no stream id; the same value must then be a fatal error as a packet
  // index.
  std::optional<std::uint64_t> id;
};
// Found by GoogleTest through the argument type, so a failing case is shown by its name instead of
// as raw bytes.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class IdConversion : public ::testing::TestWithParam<IdCase> {};

// Runs both conversions on the same value, which keeps their tables in step: an id must equal the
// index, and a missing id must raise the fatal error instead of yielding some index.
TEST_P(IdConversion, StreamIdAndPacketIndex) {
  const IdCase& c = GetParam();
  EXPECT_EQ(stream_id_of(c.value), c.id);
  if (c.id) {
    EXPECT_EQ(packet_index_of(c.value), *c.id);
  } else {
    EXPECT_THAT(
        [&] { packet_index_of(c.value); },
        ::testing::ThrowsMessage<FatalError>(::testing::StrEq("index_function must return usize")));
  }
}

// Has bits only in the upper half, so `kHigh | 9` must convert to 9, the low 64 bits.
const unsigned __int128 kHigh = static_cast<unsigned __int128>(5) << 64;

// Zero is included for the signed side because the limit is "not negative", not "positive". Isize
// gives no id even for 5, unlike Usize.
INSTANTIATE_TEST_SUITE_P(
    Table, IdConversion,
    ::testing::Values(
        IdCase{"U8", CmTypes::make_u8(7), 7}, IdCase{"U16", CmTypes::make_u16(7), 7},
        IdCase{"U32", CmTypes::make_u32(7), 7}, IdCase{"U64", CmTypes::make_u64(7), 7},
        IdCase{"Usize", CmTypes::make_usize(7), 7}, IdCase{"I8", CmTypes::make_i8(7), 7},
        IdCase{"I16", CmTypes::make_i16(0), 0}, IdCase{"I32", CmTypes::make_i32(7), 7},
        IdCase{"I64", CmTypes::make_i64(7), 7}, IdCase{"U128", CmTypes::make_u128(7), 7},
        IdCase{"U128HighHalfIgnored", CmTypes::make_u128(kHigh | 9), 9},
        IdCase{"I128", CmTypes::make_i128(7), 7},
        IdCase{"NegativeI8", CmTypes::make_i8(-1), std::nullopt},
        IdCase{"NegativeI64", CmTypes::make_i64(-7), std::nullopt},
        IdCase{"NegativeI128", CmTypes::make_i128(-1), std::nullopt},
        IdCase{"Isize", CmTypes::make_isize(5), std::nullopt},
        IdCase{"F64", CmTypes::make_f64(1.0), std::nullopt},
        IdCase{"F32", CmTypes::make_f32(1.0f), std::nullopt},
        IdCase{"Bool", CmTypes::make_bool(true), std::nullopt},
        IdCase{"Char", CmTypes::make_char(U'7'), std::nullopt},
        IdCase{"String", CmTypes::make_string("7"), std::nullopt},
        IdCase{"None", CmTypes::make_none(), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// --- Admission ------------------------------------------------------------------------------

struct Admission : ::testing::Test {
  // `packets` goes into the graph, the configuration and the later `admit_packet` calls alike, so
  // all of them agree on the valid index range. By default that is 3 packets, indexes 0 to 2, on a
  // single slot.
  Admission(std::uint64_t slots = 1, std::uint64_t max_streams = 2, std::uint64_t packets = 3)
      : st(make_slot_state(network_graph(packets), settings(slots, max_streams), config(packets))),
        stream_packets(packets) {}

  // When `indexed`, the identity function makes the value its own packet index, so `admit(0, 5,
  // true)` claims index 5. Otherwise the value is plain payload and the index comes from the
  // slot's count.
  void admit(std::uint64_t stream, std::uint64_t value, bool indexed) {
    admit_packet(st.rt, stream, CmTypes::make_u64(value), {}, 0,
                 indexed ? std::optional<func_reg::NodeFn>(identity) : std::nullopt, {}, changed,
                 batch, driver.thread(), stream_packets);
  }
  // Keeps the batch's order, so a comparison checks the order of admission as well as the indexes.
  std::vector<std::uint64_t> batch_indexes() const {
    std::vector<std::uint64_t> out;
    for (const BatchItem& i : batch) out.push_back(i.info.index);
    return out;
  }

  SlotTestState st;
  std::uint64_t stream_packets;
  RecordingDriver driver;
  std::vector<BatchItem> batch;
  bool changed = false;
};

TEST_F(Admission, WithoutIndexFunctionPacketsNumberedInAdmissionOrder) {
  log::testing::Capture cap;
  for (std::uint64_t v : {30, 10, 20}) admit(0, v, false);
  EXPECT_EQ(batch_indexes(), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(*batch[0].value->as_u64(), 30u);
  EXPECT_TRUE(changed);
  EXPECT_EQ(st.seam->pending(), 2u);  // the slot's initial tasks, once
  EXPECT_EQ(st.rt->network.streams_received->load(), 1u);
  // A surplus packet is out of range and changes no count.
  admit(0, 40, false);
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(st.rt->slot_data.packet_count[0].load(), 3u);
  const auto warns = cap.with_message("packet discarded");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("reason"), "out of range");
  // Numbering goes on from the three admitted packets, so the surplus one is reported at index 3,
  // the first that is not below `stream_packets`.
  EXPECT_EQ(warns[0].field("index"), "3");
}

TEST_F(Admission, DuplicateOutOfRangeAndLatePacketsDiscarded) {
  log::testing::Capture cap;
  // With 3 packets per stream, the first 0 is admitted, the second is a duplicate, 5 is out of
  // range, and 1 and 2 are still admitted: a refused packet doesn't block the ones after it.
  for (std::uint64_t index : {0, 0, 5, 1, 2}) admit(0, index, true);
  EXPECT_EQ(batch_indexes(), (std::vector<std::uint64_t>{0, 1, 2}));
  for (const BatchItem& i : batch) EXPECT_EQ(*i.value->as_u64(), i.info.index);
  SharedData& d = *st.rt;
  EXPECT_EQ(d.slot_data.packet_count[0].load(), 3u);
  EXPECT_EQ(d.network.streams_received->load(), 1u);
  // The stream completes once; a packet after that is late and takes no slot.
  finish_stream(d, 0);
  std::vector<std::uint64_t> slots;
  bool changed_slots = true;
  slot_lifecycle::check_slots(st.rt, driver.thread(), slots, changed_slots);
  EXPECT_EQ(d.telemetry.streams_completed->load(), 1u);
  // Index 1 was already admitted in this stream, yet the expected reason is "late": once the
  // stream has completed, that decides, not the earlier claim.
  admit(0, 1, true);
  EXPECT_EQ(d.slot_data.slot_states->value[0], SlotState::Inactive);
  EXPECT_TRUE(d.slot_data.assignments->value.empty());
  EXPECT_EQ(d.network.discards.duplicate.load(), 1u);
  EXPECT_EQ(d.network.discards.out_of_range.load(), 1u);
  EXPECT_EQ(d.network.discards.late.load(), 1u);
  const auto warns = cap.with_message("packet discarded");
  ASSERT_EQ(warns.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"0", "duplicate"}, {"5", "out of range"}, {"1", "late"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(warns[i].target, kTarget);
    EXPECT_EQ(warns[i].field("stream"), "0");
    EXPECT_EQ(warns[i].field("index"), expected[i].first);
    EXPECT_EQ(warns[i].field("reason"), expected[i].second);
  }
  // The late packet must not complete its stream a second time.
  EXPECT_EQ(d.telemetry.streams_completed->load(), 1u);
}

TEST_F(Admission, DiscardWarningsRateLimitedAfterTen) {
  admit(0, 0, true);
  log::testing::Capture cap;
  // The 25 repeats of index 0 are all counted, but only the first ten are logged, so the counter
  // and not the log gives the true number of discards.
  for (int i = 0; i < 25; ++i) admit(0, 0, true);
  EXPECT_EQ(cap.with_message("packet discarded").size(), 10u);
  EXPECT_EQ(st.rt->network.discards.duplicate.load(), 25u);
  EXPECT_EQ(batch.size(), 1u);
}

TEST_F(Admission, BufferingSlotPacketWaitsInItsList) {
  // Builds its own state because slot priority and a second slot are needed; only the batch and
  // the driver come from the fixture. Stream 0 gets the Active slot and its packet goes to the
  // batch, while stream 1 gets slot 1 as Buffering and its packet waits in that slot's list.
  SlotTestState prio = [] {
    RuntimeSettings s = settings(2, 4);
    s.slot_priority = true;
    return make_slot_state(network_graph(3), s, config(3));
  }();
  bool c = false;
  admit_packet(prio.rt, 0, CmTypes::make_u64(1), {}, 0, std::nullopt, {}, c, batch, driver.thread(),
               3);
  admit_packet(prio.rt, 1, CmTypes::make_u64(2), {}, 0, std::nullopt, {}, c, batch, driver.thread(),
               3);
  EXPECT_EQ(batch.size(), 1u);
  ASSERT_EQ(prio.rt->slot_data.buffered_packets->value[1].size(), 1u);
  EXPECT_EQ(*prio.rt->slot_data.buffered_packets->value[1][0].value->as_u64(), 2u);
  EXPECT_FALSE(prio.rt->exec.result_map->get({1, 0, 1, 0, 0, 0, false}).has_value());
}

TEST(AllStreamsReceived, OneInfoAtMaxStreams) {
  log::testing::Capture cap;
  SlotTestState st = make_slot_state(network_graph(4), settings(3, 3), config(4));
  RecordingDriver driver;
  std::vector<BatchItem> batch;
  bool changed = false;
  // Three slots for three streams let each one be admitted without any completing. The flag is
  // still false after two full streams, so only the third can set it.
  for (std::uint64_t stream = 0; stream < 3; ++stream) {
    EXPECT_FALSE(st.rt->network.receive_finished->load());
    for (int p = 0; p < 4; ++p) {
      admit_packet(st.rt, stream, CmTypes::make_u64(0), {}, 0, std::nullopt, {}, changed, batch,
                   driver.thread(), 4);
    }
  }
  const auto info = cap.with_message("all streams received, receivers will shut down");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("streams"), "3");
  EXPECT_EQ(info[0].field("packets_per_stream"), "4");
  EXPECT_TRUE(st.rt->network.receive_finished->load());
}

// --- Parking --------------------------------------------------------------------------------

struct Parking : ::testing::Test {
  // 2 slots, max_streams 8, 4 packets per stream: room for 8 parked packets, streams 0-9.
  Parking() : st(make_slot_state(network_graph(4), settings(2, 8), config(4))) {
    // Two streams of 4 packets fill the 8 places exactly, so the next parked packet meets a full
    // buffer with stream 7 as the highest.
    for (std::uint64_t stream : {5, 7}) {
      for (int p = 0; p < 4; ++p) park(stream);
    }
  }
  void park(std::uint64_t stream) {
    park_pending_packet(st.rt, stream, CmTypes::make_u64(stream), {}, 0, 4);
  }
  SlotTestState st;
};

TEST_F(Parking, FullBufferDropsHighestStream) {
  log::testing::Capture cap;
  runtime::NetworkInfra& net = st.rt->network;
  ASSERT_EQ(net.parked_packets.load(), 8u);
  park(6);
  const auto drops = cap.with_message("frame dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].field("stream"), "7");
  EXPECT_EQ(drops[0].field("total_dropped"), "1");
  EXPECT_EQ(drops[0].field("reason"), "pending-frame buffer full");
  // Dropping stream 7 frees its 4 packets and the new one takes a place: 8 - 4 + 1 = 5.
  EXPECT_EQ(net.parked_packets.load(), 5u);
  EXPECT_EQ(net.pending_packets.count(7), 0u);
  EXPECT_EQ(net.pending_packets.at(6).size(), 1u);
  // A dropped stream counts as completed, although it never had a slot.
  EXPECT_EQ(st.rt->telemetry.streams_completed->load(), 1u);
  // Later packets of the dropped stream go silently, by parking and by admission.
  cap.clear();
  park(7);
  RecordingDriver driver;
  std::vector<BatchItem> batch;
  bool changed = false;
  admit_packet(st.rt, 7, CmTypes::make_u64(7), {}, 0, std::nullopt, {}, changed, batch,
               driver.thread(), 4);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(cap.events().empty());
  // Still one: the counter is per stream, so the two later packets of stream 7 add nothing.
  EXPECT_EQ(net.dropped_streams->load(), 1u);
  EXPECT_EQ(net.parked_packets.load(), 5u);
}

TEST_F(Parking, PacketOfHighestStreamDropsItsOwnStream) {
  log::testing::Capture cap;
  // Stream 9 is above both 5 and 7, so the arriving packet's own stream is the one to go and the 8
  // parked packets stay.
  park(9);
  const auto drops = cap.with_message("frame dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].field("stream"), "9");
  EXPECT_EQ(st.rt->network.parked_packets.load(), 8u);
  EXPECT_TRUE(st.rt->network.dropped_stream_flags.test(9));
  EXPECT_EQ(st.rt->network.pending_packets.count(9), 0u);
}

TEST_F(Parking, StreamBeyondTrackableRangeDiscarded) {
  log::testing::Capture cap;
  // The first stream past the trackable 0 to 9. It is discarded on its own, without evicting a
  // parked stream or counting as a dropped one.
  park(10);
  const auto warns = cap.with_message("packet beyond trackable stream range, discarded");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("stream"), "10");
  EXPECT_EQ(st.rt->network.parked_packets.load(), 8u);
  EXPECT_EQ(st.rt->network.dropped_streams->load(), 0u);
}

// --- Intake ---------------------------------------------------------------------------------

struct Intake : ::testing::Test {
  // `cfg` is the fixture's own copy and the one `run` passes on, so a test can replace a function
  // in it after the state is built.
  Intake(graph_struct::GraphNetworkConfig c = config(2), std::uint64_t slots = 2,
         std::uint64_t max_streams = 10)
      : cfg(c),
        st(make_slot_state(network_graph(c.stream_packets), settings(slots, max_streams), c, 1)) {}

  // A failed assertion here leaves only this helper, not the calling test. The socket id selects
  // the return channel for the buffer; 0 is the one `returned` reads.
  void send(std::vector<std::uint8_t> bytes, std::uint64_t socket = 0) {
    network::PacketMessage m;
    m.buffer = OwnedBytes::copy_of(bytes);
    m.received_at = clock::Monotonic::now();
    m.socket_id = socket;
    ASSERT_TRUE(st.rt->network.packet_tx->try_send(std::move(m)));
  }
  void run() { intake(st.rt, driver.thread(), cfg, packets, changed); }
  // Finds the stream through the slot's current id, so it must be called while the slots still
  // hold the streams of that batch.
  std::vector<std::uint64_t> batch_streams(std::size_t call = 0) {
    std::vector<std::uint64_t> out;
    for (const BatchItem& i : driver.calls.at(call).items) {
      out.push_back(st.rt->slot_data.stream_id[i.info.slot].load());
    }
    return out;
  }
  // Empties the return channel of socket 0 while counting, so a second call sees only buffers
  // returned since the first.
  std::size_t returned() {
    std::size_t n = 0;
    while (st.rt->network.buffer_return_senders[0]->try_recv()) ++n;
    return n;
  }

  graph_struct::GraphNetworkConfig cfg;
  SlotTestState st;
  RecordingDriver driver;
  std::vector<network::PacketMessage> packets;
  bool changed = false;
};

TEST_F(Intake, EmptyChannelNothingParkedDrivesNoBatch) {
  run();
  // The driver must not be called at all, which differs from being called with an empty batch.
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_TRUE(packets.empty());
}

TEST_F(Intake, ExtractedU64GivesTheBufferBack) {
  send({1, 9});
  run();
  ASSERT_EQ(driver.calls.size(), 1u);
  ASSERT_EQ(driver.calls[0].items.size(), 1u);
  EXPECT_EQ(*driver.calls[0].items[0].value->as_u64(), 1u);
  EXPECT_EQ(batch_streams(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(returned(), 1u);
}

TEST_F(Intake, FullReturnChannelOrUnknownSocketReleasesTheBuffer) {
  // With the packet for socket 7, streams 0 and 1 have two packets each and fit the two slots. All
  // four are admitted: what becomes of a buffer has no effect on its packet.
  for (std::uint8_t stream : {0, 1, 0}) send({stream});  // pool of 2: the third is refused
  send({1}, 7);                                          // no channel for socket 7
  run();
  EXPECT_EQ(driver.calls.at(0).items.size(), 4u);
  EXPECT_EQ(returned(), 2u);
}

// A pass takes at most the room of the caller's list, so neither that list nor the batch
// grows with a backlog; the next pass takes the rest.
TEST_F(Intake, APassTakesAtMostTheListsRoom) {
  packets.reserve(2);
  // `reserve(2)` may give more than 2, so the real capacity is what the passes are compared with.
  const std::size_t room = packets.capacity();
  for (std::uint8_t stream : {0, 1, 0, 1}) send({stream});  // both packets of two streams
  run();
  ASSERT_EQ(driver.calls.size(), 1u);
  EXPECT_EQ(driver.calls[0].items.size(), room);
  EXPECT_EQ(packets.capacity(), room);
  while (driver.calls.size() < 4 && st.rt->network.packet_rx->len() != 0) run();
  std::size_t items = 0;
  for (const auto& call : driver.calls) items += call.items.size();
  EXPECT_EQ(items, 4u);
  EXPECT_EQ(packets.capacity(), room);
}

TEST_F(Intake, ReinjectedBeforeDrainedInOrder) {
  SharedData& d = *st.rt;
  // Parked out of order on purpose: re-injection must go by stream number, 2 before 5, not by time
  // of parking.
  for (std::uint64_t stream : {7, 2, 5}) {
    park_pending_packet(st.rt, stream, CmTypes::make_u64(stream), {}, 0, 2);
  }
  d.telemetry.streams_completed->store(4);  // bound 2 + 4 = 6
  send({3});
  send({6});  // at the bound: parked at once
  // Streams 2 and 5 lie below the bound of 6 and take both slots, while 7 stays parked. Of the
  // drained packets, 3 is below the bound but finds no slot, and 6 is not below it.
  run();
  ASSERT_EQ(driver.calls.size(), 1u);
  std::vector<std::uint64_t> values;
  for (const BatchItem& i : driver.calls[0].items) values.push_back(*i.value->as_u64());
  // Streams 2 and 5 hold both slots; stream 3 found none and was parked.
  EXPECT_EQ(values, (std::vector<std::uint64_t>{2, 5}));
  EXPECT_EQ(d.network.pending_packets.count(7), 1u);
  EXPECT_EQ(d.network.pending_packets.count(3), 1u);
  EXPECT_EQ(d.network.pending_packets.count(6), 1u);
  // Three were parked, two were re-injected and two drained packets were added: 3 - 2 + 2 = 3.
  EXPECT_EQ(d.network.parked_packets.load(), 3u);
}

TEST_F(Intake, InvalidStreamIdDiscardedWithWarning) {
  cfg.id_function = as_f64;
  log::testing::Capture cap;
  send({1}, 0);
  run();
  EXPECT_TRUE(driver.calls.empty());
  const auto warns = cap.with_message("ID function did not return a valid number for stream");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("socket_id"), "0");
  EXPECT_EQ(st.rt->network.discards.no_stream_id.load(), 1u);
}

// The configuration is finished inside a lambda because the base constructor builds the state from
// it. Extraction by identity leaves the packet's bytes as the value.
struct IntakeKeepingBytes : Intake {
  IntakeKeepingBytes()
      : Intake([] {
          graph_struct::GraphNetworkConfig c = config(2);
          c.extract_packet_func = identity;
          return c;
        }()) {}
};

TEST_F(IntakeKeepingBytes, ExtractReturningItsArgumentKeepsTheBuffer) {
  send({1, 2, 3});
  run();
  ASSERT_EQ(driver.calls.size(), 1u);
  const auto bytes = driver.calls[0].items.at(0).value->as_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  // The value in the batch still needs the bytes, so the buffer must not go back to the receiver
  // for reuse.
  EXPECT_EQ(returned(), 0u);
}

}  // namespace
}  // namespace korva::packet_processing
