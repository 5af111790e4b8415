// The error value and the result that carries a value or an error.
#include "error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A result with no error hands out its value; an empty reason is still a
// failure.
TEST(Result, TheValueWithoutAnErrorAndAFailureWhateverItsText) {
  Result<std::string> ok = std::string("bytes");
  EXPECT_FALSE(ok.error());
  EXPECT_EQ(ok.value(), "bytes");

  Result<int> failed = Error("");
  EXPECT_TRUE(failed.error());
}

// A failure holds no value at all: none is made up to stand beside the
// error, so a value that has no default needs none.
TEST(Result, AFailureNeedsNoValue) {
  struct NoDefault {
    explicit NoDefault(int given) : held(given) {}
    int held;
  };
  Result<NoDefault> failed = Error("open x: No such file or directory");
  EXPECT_EQ(failed.error().Text(), "open x: No such file or directory");
  Result<NoDefault> ok = NoDefault(7);
  EXPECT_FALSE(ok.error());
  EXPECT_EQ(ok.value().held, 7);
}

// Reading the value beside an error is the caller's fault, and stops a
// debug build there and then, before a default value is taken for an answer
// ("missing" where the look failed, say).
TEST(Result, ReadingTheValueBesideAnErrorStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build does not check";
#else
  Result<bool> failed = Error("stat x: Input/output error");
  EXPECT_DEATH((void)failed.value(), "value read beside its error");
#endif
}

// The kinds of failure: a plain one, one that stops the run, and a stop of
// the program, which stops the run too and carries only what the stopped
// attempt has to tell.
TEST(Error, EachKindSaysWhatItStops) {
  struct Case {
    const char* what;
    Error err;
    bool stopsTheRun;
    bool isStop;
    std::string text;
  };
  const Case cases[] = {
      {"a failure", Error("copy a to b: No space left on device"), false, false, "copy a to b: No space left on device"},
      {"one that stops the run", Error::StoppingTheRun("mounted dir M shows harbour dir W"), true, false,
       "mounted dir M shows harbour dir W"},
      {"a stop", Error::Stop(), true, true, ""},
      {"a stop with a failure to tell", Error::Stop(Error("download f: stopped; the old copy was removed")), true,
       true, "download f: stopped; the old copy was removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.err);
    EXPECT_EQ(c.err.StopsTheRun(), c.stopsTheRun);
    EXPECT_EQ(c.err.IsStop(), c.isStop);
    EXPECT_EQ(c.err.Text(), c.text);
  }
  EXPECT_FALSE(Error().IsStop());
}

}  // namespace
