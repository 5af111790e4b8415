#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using testutil::TempDir;

// A /bin/sh script at dir/name running body; its path.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  testutil::WriteExecutable(path, "#!/bin/sh\n" + body);
  return path;
}

TEST(RunProcess, EachElementArrivesAsOneArgument) {
  TempDir dir;
  std::string record = dir / "args";
  std::string program =
      Script(dir, "recorder", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + record + "'\n");

  Error err = RunProcess(program, {program, "put", "", "/h/my file.txt", "*", "$HOME", "a\tb", ""});

  EXPECT_EQ(err.Text(), "");
  // No shell in between: no splitting, globbing or expansion, empties kept.
  EXPECT_EQ(testutil::ReadFile(record), "[put]\n[]\n[/h/my file.txt]\n[*]\n[$HOME]\n[a\tb]\n[]\n");
}

TEST(RunProcess, ReportsHowTheChildEnded) {
  struct Case {
    const char* body;
    const char* wantAfterName;  // nullptr: no error
  };
  const Case cases[] = {
      {"exit 0\n", nullptr},
      {"exit 1\n", ": exit status 1"},
      {"exit 255\n", ": exit status 255"},
      {"kill -9 $$\n", ": killed by signal 9 (Killed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir dir;
    std::string program = Script(dir, "client", c.body);

    Error err = RunProcess(program, {program});

    EXPECT_EQ(err.Text(), c.wantAfterName == nullptr ? "" : "run " + program + c.wantAfterName);
  }
}

TEST(RunProcess, NamesTheProgramThatCannotStart) {
  TempDir dir;
  // A name looked up on a PATH of the test's own, which holds no such
  // program.
  testutil::ScopedPath path(dir.Path());
  testutil::WriteFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string program;
    std::string wantErr;
  };
  const Case cases[] = {
      {dir / "missing", "start " + (dir / "missing") + ": No such file or directory"},
      {"zu-no-such-client-anywhere", "start zu-no-such-client-anywhere: No such file or directory"},
      {dir / "not-executable", "start " + (dir / "not-executable") + ": Permission denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunProcess(c.program, {c.program}).Text(), c.wantErr);
  }
}

// Ignored signals and the blocked mask would pass through exec; a client
// must get the defaults, or a broken pipe, a write past the file size limit
// or a TERM would no longer end it.
TEST(RunProcess, ChildGetsDefaultSignalHandling) {
  struct sigaction ignore = {}, savedPipe = {}, savedFileSize = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &savedPipe);
  ::sigaction(SIGXFSZ, &ignore, &savedFileSize);
  sigset_t blockTerm, savedMask;
  sigemptyset(&blockTerm);
  sigaddset(&blockTerm, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blockTerm, &savedMask);

  TempDir dir;
  std::string pipeClient = Script(dir, "pipe", "kill -PIPE $$\nexit 0\n");
  std::string fileSizeClient = Script(dir, "fsize", "kill -XFSZ $$\nexit 0\n");
  std::string termClient = Script(dir, "term", "kill -TERM $$\nexit 0\n");
  Error pipeErr = RunProcess(pipeClient, {pipeClient});
  Error fileSizeErr = RunProcess(fileSizeClient, {fileSizeClient});
  Error termErr = RunProcess(termClient, {termClient});

  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGXFSZ, &savedFileSize, nullptr);
  ::sigaction(SIGPIPE, &savedPipe, nullptr);

  EXPECT_EQ(pipeErr.Text(), "run " + pipeClient + ": killed by signal 13 (Broken pipe)");
  EXPECT_EQ(fileSizeErr.Text(), "run " + fileSizeClient + ": killed by signal 25 (File size limit exceeded)");
  EXPECT_EQ(termErr.Text(), "run " + termClient + ": killed by signal 15 (Terminated)");
}

// Once a stop is requested (the console's reader gone), no client is
// started, and the program stops: RunProcess says so, and the program's
// entry ends it by the signal asked for.
TEST(RunProcess, StartsNoClientOnceAStopIsRequested) {
  TempDir dir;
  const std::string ran = dir / "ran";
  std::string client = Script(dir, "client", "touch '" + ran + "'\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RequestStop(SIGPIPE);
    Error err = RunProcess(client, {client});
    if (err.IsStop()) EndIfStopRequested();
    ::_exit(err ? 10 : 11);  // reached only when no signal ended us
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_FALSE(testutil::Exists(ran));
}

// A request to stop while a client runs reaches the client, and we stop,
// ending by the same signal, only after it has ended: a client never
// outlives us.
TEST(RunProcess, StopSignalsPassOnToTheClientAndEndUsAfterIt) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string started = dir / "started";
    const std::string got = dir / "got";
    // The client notes the signal it was sent, takes a moment to finish,
    // and leaves a mark when it is done.
    std::string client = Script(dir, "client",
                                "trap 'echo $1 > \"" + got + "\"; sleep 0.3; echo done >> \"" + got +
                                    "\"; exit 3' TERM INT HUP\n"
                                    "touch '" + started + "'\n"
                                    "i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Error err = RunProcess(client, {client, "client"});
      if (err.IsStop()) EndIfStopRequested();
      ::_exit(err ? 10 : 11);  // reached only when no signal ended us
    }
    for (int i = 0; i < 500 && !testutil::Exists(started); ++i) ::usleep(10 * 1000);
    ASSERT_TRUE(testutil::Exists(started));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(testutil::ReadFile(got), "client\ndone\n");
  }
}

// A stop signal that comes while a call waits (a read of a pipe whose
// writer takes its time) cuts it short where the deferral says so, and else
// lets the kernel make it again; either way the stop is noted. In a child
// of its own, as the stop stays requested; its exit status: 0 for the byte
// read, 1 for the read cut short with EINTR.
TEST(StopsDeferred, CutsShortACallUnderWayOnlyWhereAskedTo) {
  struct Case {
    const char* what;
    CutShort cut;
    int status;
  };
  const Case cases[] = {
      {"cut short, as for a console write", CutShort::Calls, 1},
      {"made again by the kernel, as for the wait for a client", CutShort::NoCall, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fds[2];
      if (::pipe(fds) != 0) ::_exit(3);
      int status = 2;
      {
        StopsDeferred deferred(c.cut);
        std::thread signaller([&] {
          // The signal, sent to the whole process, reaches the reader.
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          (void)::pthread_sigmask(SIG_BLOCK, &term, nullptr);
          ::usleep(100 * 1000);
          ::kill(::getpid(), SIGTERM);
          ::usleep(200 * 1000);
          (void)!::write(fds[1], "x", 1);
        });
        char byte = 0;
        const ssize_t n = ::read(fds[0], &byte, 1);
        if (n == 1) status = 0;
        if (n < 0 && errno == EINTR) status = 1;
        signaller.join();
      }
      ::_exit(StopRequested() && StopSignal() == SIGTERM ? status : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

// Under nohup a hang-up is ignored, and stays ignored for the client too.
TEST(RunProcess, IgnoredHangUpStaysIgnored) {
  TempDir dir;
  const std::string started = dir / "started";
  std::string client = Script(dir, "client", "touch '" + started + "'\nsleep 0.5\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    Error err = RunProcess(client, {client});
    ::_exit(err ? 10 : 11);
  }
  for (int i = 0; i < 500 && !testutil::Exists(started); ++i) ::usleep(10 * 1000);
  ASSERT_TRUE(testutil::Exists(started));
  ::kill(pid, SIGHUP);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 11);
}

// Started with SIGCHLD ignored, the kernel reaps a child before anyone can
// wait for it, and waiting fails; the disposition set back at start lets us
// wait for our clients again.
TEST(PrepareToWaitForClients, AnIgnoredChildSignalNoLongerLosesTheClient) {
  TempDir dir;
  std::string client = Script(dir, "client", "exit 0\n");
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "as inherited");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGCHLD, SIG_IGN);
      if (prepared && PrepareToWaitForClients()) ::_exit(12);
      Error err = RunProcess(client, {client});
      ::_exit(err ? 10 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), prepared ? 11 : 10);
  }
}

}  // namespace
