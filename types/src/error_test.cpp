/*
 * Checks the text forms of CustomError and the message that NodeError carries as an exception.
 */
#include "korva/types/error.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace korva {
namespace {

// Details, display text, description and fmt output must return the input unchanged; only the
// debug form quotes and escapes it. Single quotes stay bare there.
TEST(CustomError, DisplayAndDebugForms) {
  struct Case {
    std::string details;
    const char* debug;
  };
  const Case cases[] = {
      {"x", R"(CustomError { details: "x" })"},
      {"", R"(CustomError { details: "" })"},
      {"Invalid i32 value 'q'", R"(CustomError { details: "Invalid i32 value 'q'" })"},
      {"two\nlines \"quoted\"", R"(CustomError { details: "two\nlines \"quoted\"" })"},
  };
  for (const auto& c : cases) {
    const CustomError e = CustomError::make(c.details);
    EXPECT_EQ(e.details(), c.details);
    EXPECT_EQ(e.display_text(), c.details);
    EXPECT_EQ(e.description(), c.details);
    EXPECT_EQ(fmt::format("{}", e), c.details);
    EXPECT_EQ(e.debug_text(), c.debug);
  }
}

TEST(NodeError, IsCaughtAsStdExceptionWithItsText) {
  // Throwing a NodeError but catching std::exception by reference proves the base class and the
  // virtual what().
  const auto fail = [] { throw NodeError("sensor offline"); };
  try {
    fail();
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "sensor offline");
  }
  // A NodeError made from a CustomError shows the plain details, not the debug form.
  EXPECT_STREQ(NodeError(CustomError::make("bad value")).what(), "bad value");
}

}  // namespace
}  // namespace korva
