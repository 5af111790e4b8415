#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(FormatCopyStatus, ShowsAmountsRateAndTimeLeft) {
  struct Case {
    int64_t copied, total;
    double seconds;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, 0, "0 B of 0 B"},
      {512, 1000, 1, "512 B of 1000 B, 512 B/s, 0:01 left"},
      {int64_t{12} << 20, int64_t{1} << 30, 2, "12.0 MiB of 1.0 GiB, 6.0 MiB/s, 2:49 left"},
      {int64_t{1} << 30, int64_t{10} << 30, 1, "1.0 GiB of 10.0 GiB, 1.0 GiB/s, 0:09 left"},
      {1, int64_t{1} << 40, 1, "1 B of 1.0 TiB, 1 B/s, 305419896:36:15 left"},
      // A source that grew while it was copied.
      {2048, 1024, 1, "2.0 KiB of 1.0 KiB, 2.0 KiB/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatCopyStatus(c.copied, c.total, c.seconds), c.want);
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
    std::string text = status.Update(int64_t{step} << 20, int64_t{20} << 20);
    if (!text.empty()) shown.push_back(text);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "10.0 MiB of 20.0 MiB, 10.0 MiB/s, 0:01 left",
                       "13.0 MiB of 20.0 MiB, 10.0 MiB/s, 0:01 left",
                       "16.0 MiB of 20.0 MiB, 10.0 MiB/s, 0:00 left",
                       "19.0 MiB of 20.0 MiB, 10.0 MiB/s, 0:00 left",
                   }));
}

}  // namespace
