// The one way the system creates an output file: the statistics text, the JSON performance
// report, the final state dump and the numbered state snapshots all go through `create` and
// `OutFile::write_all`. Creating and writing are separate steps because callers report them
// apart ("failed to create report file" against "failed to write JSON report").
//
// The file is opened write-only, created when missing and emptied when present, with mode
// 0666 so that the process umask decides its permissions, and close-on-exec so that no child
// process inherits it. Errors are the operating system's texts (os_error_text). A path that
// holds a NUL byte would name a different, shorter file at the system call; it is refused
// before any call with "file name contained an unexpected NUL byte".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korva::out_file {

inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

class OutFile {
 public:
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  // Closes the file if `close` did not; an error is lost then.
  ~OutFile();

  // Writes every byte of `bytes`, going on across interrupted and short writes. On an error
  // what was written so far stays in the file.
  std::expected<void, std::string> write_all(std::string_view bytes);

  // Closes the file; a delayed write error that the system reports here is returned. A second
  // call does nothing.
  std::expected<void, std::string> close();

 private:
  friend std::expected<OutFile, std::string> create(const std::string& path);
  explicit OutFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// Creates or empties the file at `path`.
std::expected<OutFile, std::string> create(const std::string& path);

// `create`, `write_all` and `close` in one, for callers that report every failure alike.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes);

}  // namespace korva::out_file
