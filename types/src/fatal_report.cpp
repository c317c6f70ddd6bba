#include "korva/types/fatal_report.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace korva {
// Defined by korva_core's fatal module when the program contains it.
[[gnu::weak]] void fatal_now(std::string_view message) noexcept;
}  // namespace korva

namespace korva::fatal_report {
namespace {

// The calling thread's name as core's thread module would give it, without allocating.
std::string_view thread_name(char (&buffer)[16]) noexcept {
  // On Linux the main thread's id equals the process id.
  if (::getpid() == ::gettid()) return "main";
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0 || buffer[0] == '\0') {
    return "<unnamed>";
  }
  return buffer;
}

}  // namespace

void write_report(std::string_view thread, std::string_view message) noexcept {
  try {
    std::string line = "fatal error in thread '";
    line.append(thread);
    line += "': ";
    line.append(message);
    line += '\n';
    std::fflush(stdout);
    std::size_t done = 0;
    // A write may accept only part of the line, so the rest is sent again.
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Building the line can throw when memory runs out; this text needs no allocation.
    static constexpr char kFallback[] = "fatal error\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kFallback, sizeof kFallback - 1);
  }
}

void fatal_now(std::string_view message) noexcept {
  // An undefined weak function has a null address.
  if (&korva::fatal_now != nullptr) korva::fatal_now(message);
  char name[16] = {};
  write_report(thread_name(name), message);
  // _exit does not flush stdio buffers, so this must come first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(kExitStatus);
}

}  // namespace korva::fatal_report
