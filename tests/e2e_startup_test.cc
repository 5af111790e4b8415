// The built binary and what it meets before its first pass: a second run on
// the same harbour while a first one is under way, another program's lock
// on the harbour, a lock the harbour's file system cannot give, and standard descriptors closed by whoever started it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

// Waits until the file at path exists, at most ten seconds.
bool AppearsSoon(const std::string& path) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Exists(path)) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    ::usleep(1000);
  }
  return true;
}

// A second run started while the first one's client uploads, in either
// mode, ends at once with the two lines and status 1, having changed
// nothing; the first run then completes as if alone (once, the second run
// carried out the same push beside it, and on a pull took the first run's
// half-written download for the old copy).
TEST(OneRunPerHarbour, ASecondRunDuringADownloadEndsAtOnceAndTheFirstCompletes) {
  for (bool secondMounted : {false, true}) {
    SCOPED_TRACE(secondMounted ? "second run in mounted mode" : "second run in client mode");
    Harbour scene;
    scene.WriteClientSyntax();
    // The first run's download holds until the test lets it go.
    WriteClient(scene, "if [ \"$1\" = get ]; then : > '" + scene.Path("downloading") + "'\n"
                       "  i=0; while [ ! -e '" + scene.Path("go-on") + "' ] && [ $i -lt 1000 ]; do sleep 0.01; "
                       "i=$((i+1)); done\nfi\n");
    scene.Pending("f", kPull, {.near = "near bytes", .far = "far bytes", .mounted = false});
    scene.Pending("g", kPush, {.near = "g bytes", .isFar = false});

    testutil::Child first(ClientProgram(scene));
    ASSERT_TRUE(AppearsSoon(scene.Path("downloading")));
    const Tree during = scene.State();

    Ended second = scene.Run(secondMounted);

    EXPECT_EQ(second.exitStatus, 1);
    // The first run took the lock: the kernel's lock table names it, by the
    // name the kernel keeps of our binary.
    EXPECT_EQ(second.out, "Error: harbour dir " + scene.Work() + " is in use by process " +
                              std::to_string(first.Pid()) + " (Zurozoz-uvidur)\nBrisko sank!\n");
    EXPECT_EQ(faultutil::Differences(scene.State(), during), "");

    WriteFile(scene.Path("go-on"), "");
    Ended ended = first.Wait(20);

    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
    EXPECT_EQ(scene.State(), (Tree{{"work/f", "far bytes"},
                                   {"work/.f", Done(kPull)},
                                   {"work/g", "g bytes"},
                                   {"work/.g", Done(kPush)},
                                   {"cloud/f", "far bytes"},
                                   {"cloud/g", "g bytes"}}));
  }
}

// Another program's lock on the harbour, as a crontab line under
// "flock -n HARBOUR ..." takes it (the manual's advice before the program
// locked the harbour itself): the run refuses it, naming the process that
// holds it, flock(1), as /proc/locks and /proc/PID/comm tell, and changes
// nothing (once, the line blamed "another run").
TEST(OneRunPerHarbour, AnotherProgramsLockIsNamedByItsHolder) {
  const std::string flock = testutil::FindOnPath("flock");
  if (flock.empty()) GTEST_SKIP() << "needs flock(1) (util-linux)";
  Harbour scene;
  scene.Pending("f", kPush, {.near = "near bytes", .isFar = false});
  const Tree before = scene.State();
  testutil::Child holder({flock, "-n", scene.Work(), "sh", "-c", ": > '" + scene.Path("held") + "'; exec sleep 30"});
  ASSERT_TRUE(AppearsSoon(scene.Path("held")));

  Ended ended = scene.Run(true);

  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.out, "Error: harbour dir " + scene.Work() + " is in use by process " +
                           std::to_string(holder.Pid()) + " (flock)\nBrisko sank!\n");
  EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
  (void)holder.KillGroup();

  Ended after = scene.Run(true);
  EXPECT_EQ(after.exitStatus, 0) << after.out;
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPush));
}

// Where the lock table lists no holder, the line stays as it was: here the
// holder lives outside the PID namespace the run sees (unshare --pid with a
// /proc of its own), which leaves it unlisted.
TEST(OneRunPerHarbour, AHolderTheLockTableDoesNotListIsAnotherRun) {
  const std::string flock = testutil::FindOnPath("flock");
  const std::string unshare = testutil::FindOnPath("unshare");
  if (flock.empty() || unshare.empty()) GTEST_SKIP() << "needs flock(1) and unshare(1) (util-linux)";
  std::vector<std::string> inNamespace{unshare, "--pid", "--fork", "--mount-proc"};
  if (::geteuid() != 0) inNamespace.insert(inNamespace.begin() + 1, {"--user", "--map-root-user"});
  std::vector<std::string> probe = inNamespace;
  probe.push_back("true");
  if (Ended tried = testutil::RunBounded(probe); tried.exitStatus != 0) {
    GTEST_SKIP() << "cannot make a PID namespace here: " << tried.err;
  }
  Harbour scene;
  scene.Pending("f", kPush, {.near = "near bytes", .isFar = false});
  const Tree before = scene.State();
  testutil::Child holder({flock, "-n", scene.Work(), "sh", "-c", ": > '" + scene.Path("held") + "'; exec sleep 30"});
  ASSERT_TRUE(AppearsSoon(scene.Path("held")));

  std::vector<std::string> run = inNamespace;
  for (const std::string& arg : Harbour::Program(scene.Args(true))) run.push_back(arg);
  Ended ended = testutil::RunBounded(run);

  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.out, "Error: harbour dir " + scene.Work() + " is in use by another run\nBrisko sank!\n");
  EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
}

// A lock that the harbour's file system cannot give (strace fails the
// program's flock): where it has no such locks the run goes on without
// one; any other failure refuses the run before it prints or changes
// anything.
TEST(OneRunPerHarbour, AFileSystemWithoutLocksRunsAndAFailedLockRefuses) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* error;
    bool runs;
  };
  const Case cases[] = {{"ENOSYS", true}, {"EOPNOTSUPP", true}, {"ENOLCK", true}, {"EIO", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Harbour scene;
    scene.Pending("f", kPush, {.near = "near bytes", .isFar = false});
    const Tree before = scene.State();

    Ended ended = testutil::RunBounded(faultutil::UnderStrace(
        "flock", {std::string("inject=flock:error=") + c.error}, Harbour::Program(scene.Args(true))));

    if (c.runs) {
      EXPECT_EQ(ended.exitStatus, 0) << ended.out;
      EXPECT_EQ(ended.out, TotalsOne(kPush) + HeadingF(kPush) + "Copying \"f\" to mounted dir...\nDone.\n" +
                               ProgressOne(kPush));
      EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPush));
    } else {
      EXPECT_EQ(ended.exitStatus, 1);
      EXPECT_EQ(ended.out, "Error: lock " + scene.Work() + ": Input/output error\nBrisko sank!\n");
      EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
    }
  }
}

// Started with standard input and output closed, or all three, as some
// supervisors start programs: each closed one is /dev/null for the run and
// its clients, and the record is exactly the 100 bytes of the pushed result
// (once, the kept record became standard output and took the console lines
// into it, a record that stopped every later run).
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
  struct Case {
    const char* closing;
    bool mounted;
    int closed;  // descriptors 0 to closed - 1
  };
  const Case cases[] = {
      {"<&- >&-", true, 2},
      {"<&- >&- 2>&-", true, 3},
      {"<&- >&-", false, 2},
      {"<&- >&- 2>&-", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.closing) + ", " + ModeName(c.mounted));
    Harbour scene;
    scene.WriteClientSyntax();
    // The upload client notes where its own standard descriptors lead.
    const std::string fds = scene.Path("fds");
    WriteClient(scene, "if [ \"$1\" = put ]; then\n"
                       "  a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2)\n"
                       "  echo \"${a:-closed} ${b:-closed} ${c:-closed}\" > '" + fds + "'\nfi\n");
    scene.Pending("f", kPush, {.near = "near bytes", .isFar = false});
    std::vector<std::string> argv{"/bin/bash", "-c", std::string("exec \"$@\" ") + c.closing, "zu"};
    for (const std::string& arg : Harbour::Program(scene.Args(c.mounted))) argv.push_back(arg);

    Ended ended = testutil::RunBounded(argv);

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPush));
    EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), "near bytes");
    if (!c.mounted) {
      // The client's descriptors 0, 1 and 2, in that order.
      std::istringstream got(ReadFile(fds));
      std::vector<std::string> leads(3);
      got >> leads[0] >> leads[1] >> leads[2];
      for (int n = 0; n < c.closed; ++n) EXPECT_EQ(leads[static_cast<size_t>(n)], "/dev/null") << "descriptor " << n;
    }
  }
}

}  // namespace
