// Starting and stopping the runtime's own threads: the network receivers ("rx-{}" for one
// socket each, "rx-multi-{}" over a contiguous range of sockets when there are fewer receiver
// threads than sockets) and the "resolution-{}" threads, plus the receivers' drop report.
// `KorvaRt::run_impl` calls the three entry points in the order start receivers, start
// resolution threads, ..., stop receivers. The scheduler's workers are not started here.
//
// Every thread is created by `thread::spawn` with the runtime stack size; the start can be
// replaced (`set_spawner`) so that a failed start can be shown without exhausting the system.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/korva_rt.hpp"
#include "runtime/network.hpp"
#include "support/thread.hpp"

namespace korva::threading {

inline constexpr std::string_view kTarget = "korva_core::runtime::threading";

// Where `shutdown_receiver_threads` reads the path it reports as `dylib`, and its default.
inline constexpr const char* kDylibPathEnv = "DYLIB_PATH";
inline constexpr std::string_view kDefaultDylibPath = "./libdravlib.so";

// Starts a named thread; the error is the operating system's text.
using Spawner = std::expected<thread::Thread, std::string> (*)(
    std::string name, std::move_only_function<void()> body);
// Replaces how the runtime starts its threads; null restores `thread::spawn` with the runtime
// stack size. Process-wide; set before a run starts.
void set_spawner(Spawner spawner) noexcept;

// One receiver thread of the split: its name, thread number, socket range first..end and core
// offset from `receiver_core_start`.
struct ReceiverSlice {
  std::string name;
  std::uint64_t thread_id = 0;
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t core_offset = 0;
  friend bool operator==(const ReceiverSlice&, const ReceiverSlice&) = default;
};

// The split of `sockets` among `threads` receiver threads: one "rx-{s}" per socket when there
// are at least as many threads as sockets; otherwise ceil(sockets / threads) sockets per
// "rx-multi-{t}", where a thread whose range would begin at or past the last socket is not
// started. 0 threads with sockets: one "rx-multi-0" over all of them.
std::vector<ReceiverSlice> split_receivers(std::uint64_t sockets, std::uint64_t threads);

// Starts one receiver thread running `network::multi_socket_receiver_loop` with `start`.
std::expected<thread::Thread, std::string> spawn_receiver_thread(std::string name,
                                                                 network::ReceiverStart start);

// Starts the receivers of the graph's network configuration (none without one), in start
// order. On a failed start the threads already started are detached.
std::expected<std::vector<thread::Thread>, runtime::RuntimeError> spawn_receiver_threads(
    const runtime::KorvaRt& rt);

// Starts the `system_threads` resolution threads, in order. On a failed start the threads
// already started are detached (the caller detaches the receivers).
std::expected<std::vector<thread::Thread>, runtime::RuntimeError> spawn_resolution_threads(
    const runtime::KorvaRt& rt);

// The body of resolution thread `index`: worker number, recorder channel, pinning, the loop.
void resolution_thread_body(runtime::KorvaRt rt, std::uint64_t slot, std::uint64_t core,
                            std::uint64_t index);

// Sets the shutdown flag, joins `handles` in start order and logs the drop report; an empty
// list does nothing and logs nothing.
void shutdown_receiver_threads(const runtime::KorvaRt& rt, std::vector<thread::Thread>& handles);

}  // namespace korva::threading
