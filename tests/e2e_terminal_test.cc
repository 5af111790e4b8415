// The built binary on a terminal: a long mounted-directory copy shows a
// status line that the next line erases, and off a terminal not a byte of
// the output changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "action_fixture.h"
#include "e2e_harbour.h"
#include "e2e_program.h"
#include "testutil.h"

namespace {

using actionfixture::kPush;
using actionfixture::SampleImage;
using e2eharbour::Harbour;
using testutil::Ended;
using testutil::RunProgram;
using testutil::WriteFile;


bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// A harbour with one 64 MiB file to push.
void LayOut(const Harbour& scene) {
  WriteFile(scene.Near("big"), std::string(size_t{64} << 20, 'x'));
  WriteFile(scene.Cryptomen("big"), SampleImage(true, false, kPush));
}

const char kLines[] =
    "Push 1. Pull 0. Uncloud 0. Annihilate 0.\n"
    "\n"
    "\"big\": pushing...\n"
    "Copying \"big\" to mounted dir...\n"
    "Done.\n"
    "Pushed 1 / 1. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n";

TEST(Terminal, LongCopyShowsAStatusLineThatTheNextLineErases) {
  if (!Executable("/usr/bin/script") || !Executable("/usr/bin/strace")) {
    GTEST_SKIP() << "needs script(1) for a terminal and strace(1) to slow the copy down";
  }
  Harbour scene;
  LayOut(scene);
  // Each kernel copy of a chunk (8 MiB while a status is kept) is held back
  // for 0.3 s: eight of them make a copy of more than two seconds. (A leak
  // check cannot run under a tracer.)
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e trace=copy_file_range "
                              "-e inject=copy_file_range:delay_enter=300000 '" ZU_BINARY "' '" +
                              scene.Mount() + "' '" + scene.Work() + "'";
  Ended got = testutil::RunBounded({"/usr/bin/script", "-qfec", command, "/dev/null"});

  ASSERT_EQ(got.exitStatus, 0) << got.out;
  // The terminal turns each newline into a carriage return and a newline.
  std::string out = testutil::ReplaceAll(got.out, "\r\n", "\n");
  // The status lines stand between "Copying" and "Done.", each drawn from
  // the start of the line and erased to its end; the next line erases the
  // last one.
  const std::string copying = "Copying \"big\" to mounted dir...\n";
  const size_t from = out.find(copying);
  ASSERT_NE(from, std::string::npos) << out;
  const size_t statusStart = from + copying.size();
  const size_t statusEnd = out.find("\r\x1b[KDone.\n", statusStart);
  ASSERT_NE(statusEnd, std::string::npos) << out;
  const std::string status = out.substr(statusStart, statusEnd - statusStart);
  EXPECT_NE(status.find(" of 64.0 MiB, "), std::string::npos) << status;
  EXPECT_NE(status.find(" MiB/s, "), std::string::npos) << status;
  EXPECT_NE(status.find(" left\x1b[K"), std::string::npos) << status;
  EXPECT_EQ(status.substr(0, 1), "\r");
  // Once the status lines and their erasure are taken out, what remains is
  // exactly the lines the program always prints.
  out.erase(statusStart, statusEnd + 4 - statusStart);
  EXPECT_EQ(out, kLines);
  EXPECT_EQ(testutil::ReadFile(scene.Mounted("big")).size(), size_t{64} << 20);
}

TEST(Terminal, OffATerminalTheOutputIsTheLinesAlone) {
  Harbour scene;
  LayOut(scene);
  Ended got = RunProgram({scene.Mount(), scene.Work()});
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.out, kLines);
}

}  // namespace
