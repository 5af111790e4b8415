// The console's queue: what waits for a flush, what goes out in one write,
// and the status line that the next line erases. Standard output is a
// sequenced-packet socket here, which keeps each write a message of its own,
// so that the test sees the writes themselves and not only their bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console.h"
#include "error.h"

namespace {

// Standard output swapped for one end of a socket pair for the object's
// life; Writes() takes every write made since, one string a write.
class ConsoleWrites {
 public:
  ConsoleWrites() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    reader_ = ends[0];
    saved_ = ::dup(STDOUT_FILENO);
    EXPECT_EQ(::dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(ends[1]);
  }
  ~ConsoleWrites() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(reader_);
  }
  ConsoleWrites(const ConsoleWrites&) = delete;
  ConsoleWrites& operator=(const ConsoleWrites&) = delete;

  std::vector<std::string> Writes() const {
    std::vector<std::string> writes;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(reader_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
      writes.emplace_back(buffer, static_cast<size_t>(got));
    }
    return writes;
  }

 private:
  int reader_ = -1;
  int saved_ = -1;
};

using Writes = std::vector<std::string>;

// Each test takes the writes in steps while the socket stands in, and checks
// them once standard output is back, where a failure can be read.
TEST(Console, QueuedLinesWaitForTheFlushAndGoOutInOneWrite) {
  std::vector<Writes> steps;
  {
    ConsoleWrites console;
    QueueLine({"\"f\": ", "pushing..."});
    QueueLine({"Copying ..."});
    steps.push_back(console.Writes());
    FlushConsole();
    steps.push_back(console.Writes());
    // Nothing queued, nothing written.
    FlushConsole();
    steps.push_back(console.Writes());
  }
  EXPECT_EQ(steps, (std::vector<Writes>{{}, {"\"f\": pushing...\nCopying ...\n"}, {}}));
}

TEST(Console, EveryOtherPrintTakesTheQueueWithItsOwnLine) {
  Writes writes;
  {
    ConsoleWrites console;
    QueueLine({"queued"});
    PrintLine({"at ", "once"});
    QueueLine({"queued"});
    PrintError(Error("it failed"), "What it stopped.");
    PrintError(Error("alone"));
    QueueLine({"queued"});
    PrintLines({"first", "second"});
    writes = console.Writes();
  }
  EXPECT_EQ(writes, (Writes{"queued\nat once\n", "queued\nError: it failed\nWhat it stopped.\n", "Error: alone\n",
                            "queued\nfirst\nsecond\n"}));
}

TEST(Console, TheNextLineErasesAStatusLineOnce) {
  std::vector<Writes> steps;
  {
    ConsoleWrites console;
    ShowStatus("Copying 10%");
    ShowStatus("Copying 20%");
    // A flush of nothing leaves the status line standing.
    FlushConsole();
    QueueLine({"Done."});
    steps.push_back(console.Writes());
    FlushConsole();
    PrintLine({"next"});
    ShowStatus("Copying 30%");
    PrintError(Error("lost"));
    steps.push_back(console.Writes());
  }
  const std::string erase = "\r\x1b[K";
  EXPECT_EQ(steps, (std::vector<Writes>{{"\rCopying 10%\x1b[K", "\rCopying 20%\x1b[K"},
                                        {erase + "Done.\n", "next\n", "\rCopying 30%\x1b[K", erase + "Error: lost\n"}}));
}

}  // namespace
