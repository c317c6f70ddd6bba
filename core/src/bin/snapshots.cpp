/*
 * Turns SIGUSR1 into numbered dump files. The handler is installed first, then a detached thread
 * starts, which owns the writer; on each poll it takes the flag and, if that was set, builds the
 * dump, writes the file and prints the outcome.
 */
#include "bin/snapshots.hpp"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "scheduler/core_alloc.hpp"
#include "support/fatal.hpp"
#include "support/out_file.hpp"
#include "support/thread.hpp"

namespace korva::snapshots {
namespace {

// Sleeps the whole period: a sleep that a signal cuts short goes on for what was left.
void sleep_poll_period() noexcept {
  // 200 ms becomes 200,000,000 ns. A period of 1000 ms or more would need the seconds field:
  // nanosleep refuses 1,000,000,000 ns, and the loop would end without sleeping.
  timespec left{0, static_cast<long>(kPollPeriodMs) * 1'000'000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void set_sigusr1_blocked(int how) noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ::pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void on_sigusr1(int) noexcept { dump_requested.store(true, std::memory_order_relaxed); }

std::string snapshot_path(const std::string& base, std::uint64_t n) {
  return base + "." + std::to_string(n);
}

std::string SnapshotWriter::serve_request() {
  // The flag is cleared before the dump is built, so a signal that lands during the writing is
  // served at the next poll.
  if (!dump_requested.exchange(false, std::memory_order_relaxed)) return {};
  ++n_;
  const std::string path = snapshot_path(base_, n_);
  const auto written = out_file::write_file(path, dump_());
  if (!written) return "[korva] state snapshot failed: " + written.error() + "\n";
  return "[korva] state snapshot written to " + path + "\n";
}

void block_sigusr1() noexcept { set_sigusr1_blocked(SIG_BLOCK); }

void spawn_state_dump_watcher(std::string base, DumpFn dump) {
  struct sigaction action {};
  action.sa_handler = on_sigusr1;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  static_cast<void>(::sigaction(SIGUSR1, &action, nullptr));

  auto spawned =
      thread::spawn(kWatcherName, thread::kRuntimeStackSize,
                    [writer = SnapshotWriter(std::move(base), std::move(dump))]() mutable {
                      core_alloc::restore_startup_affinity();
                      // A SIGUSR1 sent to the process earlier, while all its threads block it,
                      // stays pending and is delivered once it is unblocked here.
                      set_sigusr1_blocked(SIG_UNBLOCK);
                      for (;;) {
                        sleep_poll_period();
                        const std::string line = writer.serve_request();
                        if (line.empty()) continue;
                        // A standard error that cannot take the line ends the watcher; the run goes
                        // on.
                        if (std::fputs(line.c_str(), stderr) < 0 || std::fflush(stderr) != 0)
                          return;
                      }
                    });
  if (!spawned) fatal("failed to spawn state-dump watcher: {}", spawned.error());
  spawned->detach();
}

}  // namespace korva::snapshots
