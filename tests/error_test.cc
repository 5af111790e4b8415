// The error value and the result that carries a value or an error.
#include "error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A result with no error hands out its value; an empty reason is still a
// failure.
TEST(Result, TheValueWithoutAnErrorAndAFailureWhateverItsText) {
  Result<std::string> ok{"bytes", Error()};
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.value(), "bytes");

  Result<int> failed{0, Error("")};
  EXPECT_TRUE(failed.err);
}

// Reading the value beside an error is the caller's fault, and stops a
// debug build there and then, before a default value is taken for an answer
// ("missing" where the look failed, say).
TEST(Result, ReadingTheValueBesideAnErrorStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build does not check";
#else
  Result<bool> failed{false, Error("stat x: Input/output error")};
  EXPECT_DEATH((void)failed.value(), "value read beside its error");
#endif
}

}  // namespace
