#include "support/output_redirect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"

namespace korva::output_redirect {
namespace {

// The process-wide marker: descriptors that are redirected now. Taken at start-up and at the
// end of the run only, so a mutex is all it needs.
std::mutex g_marker_mutex;
std::set<int> g_redirected;

bool mark(int fd) {
  std::lock_guard lock(g_marker_mutex);
  return g_redirected.insert(fd).second;
}

void unmark(int fd) noexcept {
  std::lock_guard lock(g_marker_mutex);
  g_redirected.erase(fd);
}

// Bytes that stdio still holds for descriptor 1 belong to whatever it wrote to before the
// switch; flushed on both sides of a switch so nothing crosses over.
void flush_stream_of(int fd) noexcept {
  if (fd == STDOUT_FILENO) std::fflush(stdout);
}

int dup2_retrying(int from, int to) noexcept {
  int rc;
  do {
    rc = ::dup2(from, to);
  } while (rc < 0 && (errno == EINTR || errno == EBUSY));
  return rc;
}

}  // namespace

std::expected<Redirect, std::string> Redirect::redirect(int fd, int file) {
  if (!mark(fd)) return std::unexpected(std::string("Redirect already exists."));

  // F_DUPFD_CLOEXEC sets the flag atomically, so a child started by another thread in
  // between never inherits the saved descriptor (Linux has it since 2.6.24).
  const int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) {
    std::string error = last_os_error_text();
    unmark(fd);
    return std::unexpected(std::move(error));
  }

  flush_stream_of(fd);
  if (dup2_retrying(file, fd) < 0) {
    std::string error = last_os_error_text();
    ::close(saved);
    unmark(fd);
    return std::unexpected(std::move(error));
  }
  // dup2 clears close-on-exec on its target, except when `file` already is `fd` (the
  // descriptor was closed before and the file took its number): programs that the run
  // starts must still write to the file.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ((flags & FD_CLOEXEC) != 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0)) {
    std::string error = last_os_error_text();
    dup2_retrying(saved, fd);
    ::close(saved);
    unmark(fd);
    return std::unexpected(std::move(error));
  }
  return Redirect(fd, saved, file);
}

Redirect::Redirect(Redirect&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      saved_(std::exchange(other.saved_, -1)),
      file_(std::exchange(other.file_, -1)) {}

Redirect& Redirect::operator=(Redirect&& other) noexcept {
  if (this != &other) {
    restore();
    fd_ = std::exchange(other.fd_, -1);
    saved_ = std::exchange(other.saved_, -1);
    file_ = std::exchange(other.file_, -1);
  }
  return *this;
}

Redirect::~Redirect() { restore(); }

void Redirect::restore() noexcept {
  if (fd_ < 0) return;
  flush_stream_of(fd_);
  dup2_retrying(saved_, fd_);
  unmark(fd_);
  ::close(saved_);
  ::close(file_);
  fd_ = saved_ = file_ = -1;
}

Redirect redirect_stdout(std::string_view path) {
  const std::string path_text(path);
  const int file = ::open(path_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0) fatal("Failed to create output file: {}", last_os_error_text());
  log::debug("main", "output file opened");
  auto redirect = Redirect::redirect(STDOUT_FILENO, file);
  if (!redirect) {
    ::close(file);
    fatal("Failed to redirect stdout: {}", redirect.error());
  }
  return std::move(*redirect);
}

void restore_stdout(Redirect guard) noexcept { guard.restore(); }

}  // namespace korva::output_redirect
