// libdravlib.so: the example plug-in library. A graph names these functions by their exported
// names; the executable opens the library given by `--dylib` and enters every exported
// function with a plain C name into its function registry.
//
// Every function has the node-function calling form of korva/plugin.h: it reads `count`
// argument values that stay the caller's and returns one value that becomes the caller's.
// They are exported with `extern "C"` and default visibility; the library is built with
// hidden visibility otherwise, so nothing else (no inline C++ template) reaches the registry.
// A refused call throws korva::NodeError, which the calling worker turns into a fatal error
// carrying the text.
//
//   identity(x)          -> a copy of x (sharing its payload)
//   sum(a, b, ...)       -> I64 total of integer arguments of any width; no arguments: I64(0)
//   count_call(i)        -> U64: the number of calls so far for instance i, this one included
//   read_count(i)        -> U64: the number of calls so far for instance i
//   reset_counts()       -> None, after setting every instance's count to 0
//   extract(packet)      -> U64 read little-endian from the first 8 bytes of a Bytes packet;
//                           it keeps no reference, so the buffer goes back to its pool
//   id(v)                -> U64 v / 1000: the stream of a demo packet (s x 1000 + i)
//   index(v)             -> U64 v % 1000: the packet's index in its stream
//   extract_u32, extract_i64          extract, as U32 (refused at 2^32 and above) or I64
//   id_u16, id_i32, id_u128           id, as U16, I32 or U128 (refused when it does not fit)
//   index_u16, index_i64, index_usize index, as U16, I64 or Usize
//   sink(path, v...)     -> None, after appending one line to the file named by the String
//                           `path` (created when missing): the integer arguments in
//                           decimal, separated by blanks. One write per call, so lines of
//                           concurrent calls never mix; a graph calls it once per stream.
//
// The counters exist for tests: a graph whose node calls count_call with "$index" records how
// often each instance ran.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "korva/plugin.h"
#include "korva/types/error.hpp"

#define DRAVLIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One counter per instance index below this bound (512 KiB of zero pages, touched only
// where used).
constexpr std::uint64_t kMaxInstances = std::uint64_t{1} << 16;

// Written by every worker that runs count_call (relaxed fetch_add: each counter is an
// independent tally and orders nothing else); read by read_count, whose callers see the
// final numbers through the joins or the task completions that follow the calls.
std::atomic<std::uint64_t> g_counts[kMaxInstances];

std::string tag_text(const KorvaValue& v) { return "tag " + std::to_string(v.tag); }

// The value of an integer argument widened to 128 bits; false for any other kind.
bool integer_value(const KorvaValue& v, __int128& out) {
  switch (v.tag) {
    case KORVA_TAG_I8:
      out = static_cast<std::int8_t>(v.byte1);
      return true;
    case KORVA_TAG_U8:
      out = v.byte1;
      return true;
    case KORVA_TAG_I16:
      out = static_cast<std::int16_t>(v.bytes2);
      return true;
    case KORVA_TAG_U16:
      out = v.bytes2;
      return true;
    case KORVA_TAG_I32:
      out = static_cast<std::int32_t>(v.bytes4);
      return true;
    case KORVA_TAG_U32:
      out = v.bytes4;
      return true;
    case KORVA_TAG_I64:
    case KORVA_TAG_ISIZE:
      out = static_cast<std::int64_t>(v.bytes8);
      return true;
    case KORVA_TAG_U64:
    case KORVA_TAG_USIZE:
      out = v.bytes8;
      return true;
    default:
      return false;
  }
}

std::uint64_t instance_of(const char* function, const KorvaValue* args, std::uint64_t count) {
  if (count == 0) {
    throw korva::NodeError(std::string(function) + ": expects the instance index, got no argument");
  }
  __int128 index = 0;
  if (!integer_value(args[0], index)) {
    throw korva::NodeError(std::string(function) + ": the instance index must be an integer, got " +
                           tag_text(args[0]));
  }
  if (index < 0 || index >= static_cast<__int128>(kMaxInstances)) {
    throw korva::NodeError(std::string(function) + ": instance index out of range (at most " +
                           std::to_string(kMaxInstances - 1) + ")");
  }
  return static_cast<std::uint64_t>(index);
}

}  // namespace

DRAVLIB_EXPORT KorvaValue identity(const KorvaValue* args, std::uint64_t count) {
  if (count == 0) throw korva::NodeError("identity: expects one argument, got none");
  return korva_value_copy(&args[0]);
}

DRAVLIB_EXPORT KorvaValue sum(const KorvaValue* args, std::uint64_t count) {
  // Every argument lies in [-2^63, 2^64) and an argument array cannot hold 2^60 values, so
  // the 128-bit total cannot wrap; only the final total has to fit, as in exact arithmetic.
  __int128 total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    __int128 x = 0;
    if (!integer_value(args[i], x)) {
      throw korva::NodeError("sum: argument " + std::to_string(i) + " is not an integer (" +
                             tag_text(args[i]) + ")");
    }
    total += x;
  }
  if (total > INT64_MAX || total < INT64_MIN) {
    throw korva::NodeError("sum: the total overflows a 64-bit signed integer");
  }
  return korva_value_i64(static_cast<std::int64_t>(total));
}

DRAVLIB_EXPORT KorvaValue count_call(const KorvaValue* args, std::uint64_t count) {
  const std::uint64_t i = instance_of("count_call", args, count);
  return korva_value_u64(g_counts[i].fetch_add(1, std::memory_order_relaxed) + 1);
}

DRAVLIB_EXPORT KorvaValue read_count(const KorvaValue* args, std::uint64_t count) {
  const std::uint64_t i = instance_of("read_count", args, count);
  return korva_value_u64(g_counts[i].load(std::memory_order_relaxed));
}

DRAVLIB_EXPORT KorvaValue reset_counts(const KorvaValue*, std::uint64_t) {
  for (auto& c : g_counts) c.store(0, std::memory_order_relaxed);
  return korva_value_none();
}

namespace {

std::uint64_t packet_word(const char* function, const KorvaValue* args, std::uint64_t count) {
  if (count == 0 || args[0].tag != KORVA_TAG_BYTES) {
    throw korva::NodeError(std::string(function) + ": expects one Bytes packet, got " +
                           (count == 0 ? std::string("none") : tag_text(args[0])));
  }
  const KorvaBytesBlock* block = korva_value_bytes_block(&args[0]);
  if (block->length < sizeof(std::uint64_t)) {
    throw korva::NodeError(std::string(function) + ": packet of " + std::to_string(block->length) +
                           " bytes, expects at least 8");
  }
  std::uint64_t value = 0;
  std::memcpy(&value, block->data, sizeof value);  // the demo sender writes little-endian
  return value;
}

// `value` when it is at most `limit`; a refusal naming the function otherwise.
std::uint64_t fitting(const char* function, std::uint64_t value, std::uint64_t limit) {
  if (value > limit) {
    throw korva::NodeError(std::string(function) + ": " + std::to_string(value) +
                           " does not fit the result kind");
  }
  return value;
}

}  // namespace

DRAVLIB_EXPORT KorvaValue extract(const KorvaValue* args, std::uint64_t count) {
  return korva_value_u64(packet_word("extract", args, count));
}

namespace {

std::uint64_t unsigned_argument(const char* function, const KorvaValue* args, std::uint64_t count) {
  __int128 value = 0;
  if (count == 0 || !integer_value(args[0], value) || value < 0 || value > UINT64_MAX) {
    throw korva::NodeError(std::string(function) + ": expects one unsigned integer");
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

DRAVLIB_EXPORT KorvaValue id(const KorvaValue* args, std::uint64_t count) {
  return korva_value_u64(unsigned_argument("id", args, count) / 1000);
}

DRAVLIB_EXPORT KorvaValue index(const KorvaValue* args, std::uint64_t count) {
  return korva_value_u64(unsigned_argument("index", args, count) % 1000);
}

// The variants give the network configuration's functions results of other integer kinds,
// each of which the runtime turns into the same stream id or packet index.
DRAVLIB_EXPORT KorvaValue extract_u32(const KorvaValue* args, std::uint64_t count) {
  const std::uint64_t v = packet_word("extract_u32", args, count);
  return korva_value_u32(static_cast<std::uint32_t>(
      fitting("extract_u32", v, std::numeric_limits<std::uint32_t>::max())));
}

DRAVLIB_EXPORT KorvaValue extract_i64(const KorvaValue* args, std::uint64_t count) {
  const std::uint64_t v = packet_word("extract_i64", args, count);
  return korva_value_i64(static_cast<std::int64_t>(
      fitting("extract_i64", v, std::numeric_limits<std::int64_t>::max())));
}

DRAVLIB_EXPORT KorvaValue id_u16(const KorvaValue* args, std::uint64_t count) {
  const std::uint64_t v = unsigned_argument("id_u16", args, count) / 1000;
  return korva_value_u16(
      static_cast<std::uint16_t>(fitting("id_u16", v, std::numeric_limits<std::uint16_t>::max())));
}

DRAVLIB_EXPORT KorvaValue id_i32(const KorvaValue* args, std::uint64_t count) {
  const std::uint64_t v = unsigned_argument("id_i32", args, count) / 1000;
  return korva_value_i32(
      static_cast<std::int32_t>(fitting("id_i32", v, std::numeric_limits<std::int32_t>::max())));
}

DRAVLIB_EXPORT KorvaValue id_u128(const KorvaValue* args, std::uint64_t count) {
  return korva_value_u128(unsigned_argument("id_u128", args, count) / 1000, 0);
}

DRAVLIB_EXPORT KorvaValue index_u16(const KorvaValue* args, std::uint64_t count) {
  return korva_value_u16(
      static_cast<std::uint16_t>(unsigned_argument("index_u16", args, count) % 1000));
}

DRAVLIB_EXPORT KorvaValue index_i64(const KorvaValue* args, std::uint64_t count) {
  return korva_value_i64(
      static_cast<std::int64_t>(unsigned_argument("index_i64", args, count) % 1000));
}

DRAVLIB_EXPORT KorvaValue index_usize(const KorvaValue* args, std::uint64_t count) {
  return korva_value_usize(unsigned_argument("index_usize", args, count) % 1000);
}

DRAVLIB_EXPORT KorvaValue sink(const KorvaValue* args, std::uint64_t count) {
  if (count == 0 || args[0].tag != KORVA_TAG_STRING) {
    throw korva::NodeError("sink: expects the file name as a String first");
  }
  std::size_t length = 0;
  const char* text = korva_value_text(&args[0], &length);
  const std::string path(text, length);
  std::string line;
  for (std::uint64_t i = 1; i < count; ++i) {
    __int128 x = 0;
    if (!integer_value(args[i], x)) {
      throw korva::NodeError("sink: argument " + std::to_string(i) + " is not an integer (" +
                             tag_text(args[i]) + ")");
    }
    if (i > 1) line += ' ';
    line += x < 0 ? "-" + std::to_string(static_cast<std::uint64_t>(-x))
                  : std::to_string(static_cast<std::uint64_t>(x));
  }
  line += '\n';
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw korva::NodeError("sink: cannot open " + path + ": " + std::strerror(errno));
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int write_error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    throw korva::NodeError("sink: cannot write " + path + ": " +
                           (written < 0 ? std::strerror(write_error) : "short write"));
  }
  return korva_value_none();
}
