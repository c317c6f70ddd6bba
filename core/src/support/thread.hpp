// The one way the system starts a thread. Every runtime thread (workers, resolution,
// receivers, watcher, collector, timing controller) is created by `thread::spawn`, which
// names it, gives it its stack, blocks SIGUSR1 in it (only the state-dump watcher takes that
// signal) and runs its body inside the fatal-error wrapper: a `FatalError` or any other
// exception that leaves the body is reported as "fatal error in thread '<name>': <message>"
// and ends the process with status 101.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace korva::thread {

inline constexpr std::size_t kRuntimeStackSize = std::size_t{2} << 20;  // 2 MiB
inline constexpr std::size_t kWorkerStackSize = std::size_t{8} << 20;   // 8 MiB: may run Python
inline constexpr std::size_t kMaxNameBytes = 15;                        // kernel limit

// Name used in fatal reports for a thread started without a name.
inline constexpr std::string_view kUnnamed = "<unnamed>";

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread still joinable when its handle goes is joined: no thread outlives its owner.
  ~Thread();

  bool joinable() const noexcept { return joinable_; }
  void join() noexcept;
  void detach() noexcept;
  pthread_t native_handle() const noexcept { return handle_; }

 private:
  friend std::expected<Thread, std::string> spawn(std::string, std::size_t,
                                                  std::move_only_function<void()>);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name` (empty: unnamed; longer than 15 bytes: cut at
// a character boundary). The error is the operating-system text of the failed creation.
std::expected<Thread, std::string> spawn(std::string name, std::size_t stack_size,
                                         std::move_only_function<void()> body);

// Name of the calling thread as fatal reports show it: "main" for the process's first
// thread, the spawn name for ours, "<unnamed>" otherwise.
std::string_view current_name() noexcept;

// Runs `body` as the fatal-error wrapper does; used by spawn and by tests.
void run_guarded(std::move_only_function<void()>& body) noexcept;

}  // namespace korva::thread
