/*
 * Owns one descriptor from `create` until `close`, a move or the destructor gives it up; -1 marks
 * an object that holds none. `write_file` chains create, write and close and returns the first
 * error, leaving the close after a failed write to the destructor. Each failing system call is
 * turned into text at once, while errno still holds its code.
 */
#include "support/out_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/os_error.hpp"

namespace korva::out_file {

OutFile::OutFile(OutFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutFile::~OutFile() { (void)close(); }

std::expected<void, std::string> OutFile::write_all(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(os_error_text(EIO));  // no progress: never loop forever
    // After a short write of 3 bytes out of 10, `p` stands on the fourth byte and 7 are left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> OutFile::close() {
  if (fd_ < 0) return {};
  // Cleared before the system call, so that after a failed close the destructor does not close a
  // number that may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails, EINTR included: never retry.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<OutFile, std::string> create(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return OutFile(fd);
}

std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
  auto file = create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write_all(bytes); !written) return written;
  return file->close();
}

}  // namespace korva::out_file
