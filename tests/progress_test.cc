#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "testutil.h"

namespace {

using std::chrono::milliseconds;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = KiB << 10;
constexpr int64_t GiB = MiB << 10;
constexpr int64_t TiB = GiB << 10;

TEST(FormatCopyStatus, ShowsPercentAmountsRateAndTimeLeft) {
  struct Case {
    int64_t copied, total;
    double seconds;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, 0, "0 B of 0 B"},
      {0, 1000, 0, "0%, 0 B of 1000 B"},
      {512, 1000, 1, "51%, 512 B of 1000 B, 512 B/s, 0:01 left"},
      {12 * MiB, GiB, 2, "1%, 12.0 MiB of 1.0 GiB, 6.0 MiB/s, 2:49 left"},
      {GiB, 10 * GiB, 1, "10%, 1.0 GiB of 10.0 GiB, 1.0 GiB/s, 0:09 left"},
      {1, TiB, 1, "0%, 1 B of 1.0 TiB, 1 B/s, 305419896:36:15 left"},
      // Rounded down: 100% only when every byte is copied.
      {999, 1000, 1, "99%, 999 B of 1000 B, 999 B/s, 0:00 left"},
      {1000, 1000, 1, "100%, 1000 B of 1000 B, 1000 B/s, 0:00 left"},
      // The largest sizes lose nothing to overflow.
      {INT64_MAX - 1, INT64_MAX, 1, "99%, 8192.0 PiB of 8192.0 PiB, 8192.0 PiB/s, 0:00 left"},
      {INT64_MAX, INT64_MAX, 1, "100%, 8192.0 PiB of 8192.0 PiB, 8192.0 PiB/s, 0:00 left"},
      // A source that grew while it was copied.
      {2 * KiB, KiB, 1, "200%, 2.0 KiB of 1.0 KiB, 2.0 KiB/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatCopyStatus(c.copied, c.total, c.seconds, 200), c.want)
        << c.copied << " of " << c.total << " in " << c.seconds << " s";
  }
}

// The line stays short of the terminal's last column: whole parts are left
// out from the end, and below the width of the percentage there is no line.
TEST(FormatCopyStatus, FitsTheTerminalWidth) {
  // "51%, 512 B of 1000 B, 512 B/s, 0:01 left" is 40 characters; its parts
  // end at 3, 20 and 29, so each needs one column more.
  struct Case {
    int columns;
    const char* want;
  };
  const Case cases[] = {
      {41, "51%, 512 B of 1000 B, 512 B/s, 0:01 left"},
      {40, "51%, 512 B of 1000 B, 512 B/s"},
      {30, "51%, 512 B of 1000 B, 512 B/s"},
      {29, "51%, 512 B of 1000 B"},
      {21, "51%, 512 B of 1000 B"},
      {20, "51%"},
      {4, "51%"},
      {3, ""},
      {1, ""},
      // A terminal that does not tell its width is taken for 80 columns.
      {0, "51%, 512 B of 1000 B, 512 B/s, 0:01 left"},
      {-1, "51%, 512 B of 1000 B, 512 B/s, 0:01 left"},
  };
  for (const Case& c : cases) {
    const std::string got = FormatCopyStatus(512, 1000, 1, c.columns);
    EXPECT_EQ(got, c.want) << c.columns << " columns";
    if (c.columns > 0) {
      EXPECT_LT(got.size(), static_cast<size_t>(c.columns)) << c.columns << " columns";
    }
  }
}

// Nothing for the first second; then at most one line in each quarter of a
// second, however often the copy reports.
TEST(CopyStatus, ShowsAfterASecondAndAtMostFourTimesASecond) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  CopyStatus status([&] { return now; });
  std::vector<std::string> shown;
  for (int step = 1; step <= 20; ++step) {
    now += milliseconds(100);
    std::optional<std::string> text = status.Update(step * MiB, 20 * MiB, 80);
    if (text) shown.push_back(*text);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "50%, 10.0 MiB of 20.0 MiB, 10.0 MiB/s, 0:01 left",
                       "65%, 13.0 MiB of 20.0 MiB, 10.0 MiB/s, 0:01 left",
                       "80%, 16.0 MiB of 20.0 MiB, 10.0 MiB/s, 0:00 left",
                       "95%, 19.0 MiB of 20.0 MiB, 10.0 MiB/s, 0:00 left",
                   }));
}

// A terminal too narrow for any line still counts as a line shown: the
// pace does not change with the width, and a due line that does not fit
// comes as "" so that the one before can be erased.
TEST(CopyStatus, TooNarrowIsAnEmptyLineAtTheSamePace) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  CopyStatus status([&] { return now; });
  std::vector<std::optional<std::string>> got;
  const int columns[] = {80, 80, 2, 2, 80, 80};
  for (int width : columns) {
    now += milliseconds(1000);
    got.push_back(status.Update(MiB, 20 * MiB, width));
    now += milliseconds(100);
    got.push_back(status.Update(MiB, 20 * MiB, width));
  }
  ASSERT_EQ(got.size(), 12u);
  for (size_t i = 0; i < got.size(); ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(got[i], std::nullopt) << i;
    } else {
      ASSERT_TRUE(got[i].has_value()) << i;
      EXPECT_EQ(got[i]->empty(), columns[i / 2] == 2) << i << ": " << *got[i];
    }
  }
}

// What the console makes of the status lines a copy shows, among the lines
// around them: lines queued before a status go out before it, a line after
// one erases it, a status too narrow to show erases the one standing once
// and is nothing where none stands, and a flush with nothing queued leaves
// the status alone.
TEST(StatusLine, StandsBelowTheLinesUntilTheNextOne) {
  // Each step: "q:" queues a line, "s:" shows a status, "f" flushes before
  // a copy.
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::string want;
  };
  const Case cases[] = {
      {"a status replaces the one before", {"s:1%", "s:2%", "q:Done.", "f"},
       "\r1%\x1b[K\r2%\x1b[K\r\x1b[KDone.\n"},
      {"queued lines go first", {"q:Copying...", "s:1%", "q:Done.", "f"},
       "Copying...\n\r1%\x1b[K\r\x1b[KDone.\n"},
      {"queued lines after a status erase it", {"s:1%", "q:a", "s:2%", "q:b", "f"},
       "\r1%\x1b[K\r\x1b[Ka\n\r2%\x1b[K\r\x1b[Kb\n"},
      {"too narrow with none standing", {"s:", "q:Done.", "f"}, "Done.\n"},
      {"too narrow erases once", {"s:1%", "s:", "s:", "s:2%", "s:", "q:Done.", "f"},
       "\r1%\x1b[K\r\x1b[K\r2%\x1b[K\r\x1b[K\r\x1b[KDone.\n"},
      {"nothing queued", {"s:1%", "f", "s:2%", "q:Done.", "f"}, "\r1%\x1b[K\r2%\x1b[K\r\x1b[KDone.\n"},
  };
  for (const Case& c : cases) {
    testutil::StdoutCapture capture;
    for (const std::string& step : c.steps) {
      if (step == "f") {
        FlushBefore(Step::CloudCopy);
      } else if (step.rfind("q:", 0) == 0) {
        QueueLine({step.substr(2)});
      } else {
        ShowStatus(step.substr(2));
      }
    }
    EXPECT_EQ(capture.Finish(), c.want) << c.what;
  }
}

}  // namespace
