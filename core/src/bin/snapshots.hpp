// State snapshots on request: with `--dump-state FILE`, SIGUSR1 makes the executable write the
// runtime's state dump to FILE.1, FILE.2, ... while it runs and until the process exits. The
// handler only raises `dump_requested`; the detached "state-dump" watcher thread polls it
// every 200 ms and does all the work (building the text, writing the file, the message on
// standard error). Used by `main`, which hands the watcher the dump as a callback (the
// runtime's state dumper), and by this module's tests with a fixed text.
//
// Memory ordering: the flag carries no data, only the request; the handler's store and the
// watcher's exchange are relaxed. The dump reads the runtime through its own synchronisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace korva::snapshots {

// Builds the state dump text; called on the watcher thread while the run goes on.
using DumpFn = std::move_only_function<std::string()>;

inline constexpr auto kPollPeriodMs = 200;
inline constexpr const char* kWatcherName = "state-dump";

// The request flag, set by `on_sigusr1`.
inline constinit std::atomic<bool> dump_requested{false};

// The SIGUSR1 handler: one relaxed store, nothing else (async-signal-safe).
void on_sigusr1(int) noexcept;

// FILE.n
std::string snapshot_path(const std::string& base, std::uint64_t n);

// The watcher's state: the base path, the dump and the counter of attempts.
class SnapshotWriter {
 public:
  SnapshotWriter(std::string base, DumpFn dump) : base_(std::move(base)), dump_(std::move(dump)) {}

  // Takes the request flag; when it was set, raises the counter (a failed attempt uses its
  // number up), writes the dump to the numbered file and returns the line for standard error:
  // "[korva] state snapshot written to FILE.n" or "[korva] state snapshot failed: <os text>".
  // Returns an empty text when nothing was requested.
  std::string serve_request();

  std::uint64_t attempts() const noexcept { return n_; }

 private:
  std::string base_;
  DumpFn dump_;
  std::uint64_t n_ = 0;
};

// Installs the handler (its result ignored: on failure SIGUSR1 keeps its default action) and
// starts the detached watcher with the runtime stack size. The watcher gives itself the
// start-up CPU set back, then unblocks SIGUSR1 for itself alone (every thread started through
// support/thread blocks it, and `main` blocks it in itself), so the signal is always taken
// by the watcher and never interrupts a worker. A watcher that cannot be started is the
// fatal error "failed to spawn state-dump watcher: <os text>".
void spawn_state_dump_watcher(std::string base, DumpFn dump);

// Blocks SIGUSR1 in the calling thread.
void block_sigusr1() noexcept;

}  // namespace korva::snapshots
