/*
 * Pins the exact texts, number included, for known errors, for zero and for a number without a
 * text of its own; the expected wording is glibc's on Linux.
 */
#include "support/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korva {
namespace {

TEST(OsError, TextIsStrerrorWithTheNumber) {
  struct Case {
    int error;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},   {EPIPE, "Broken pipe (os error 32)"},
      {EADDRINUSE, "Address already in use (os error 98)"}, {0, "Success (os error 0)"},
      {99999, "Unknown error 99999 (os error 99999)"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_error_text(c.error), c.text);

  // Nothing that could change errno may come between this assignment and the call below.
  errno = EACCES;
  EXPECT_EQ(last_os_error_text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace korva
