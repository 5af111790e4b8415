// The built binary on a terminal: a long mounted-directory copy shows a
// status line that the next line erases, off a terminal not a byte of the
// output changes, and a Ctrl-C reaches a running client once, also one in
// a process group of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "scene.h"
#include "testutil.h"

namespace {

using testscene::kPush;
using testscene::kUncloud;
using e2eharbour::Harbour;
using testutil::Ended;
using testutil::RunProgram;

extern "C" char** environ;


bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// A harbour with one 64 MiB file to push.
void LayOut(const Harbour& scene) {
  scene.Pending("big", kPush, {.near = std::string(size_t{64} << 20, 'x'), .isFar = false});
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

// A program in a session of its own on a pseudo-terminal that it has as
// its controlling terminal, in the terminal's foreground process group, as
// a shell on a terminal starts it; the test holds the terminal's other end.
class OnATerminal {
 public:
  explicit OnATerminal(const std::vector<std::string>& argv) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* terminal = ::ptsname(master_);
    if (terminal == nullptr) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened after the new session is made, so that it becomes the
    // session's controlling terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigmask(&attr, &noneBlocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~OnATerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  OnATerminal(const OnATerminal&) = delete;
  OnATerminal& operator=(const OnATerminal&) = delete;

  bool Started() const { return pid_ > 0; }
  // Types the bytes at the terminal.
  void Type(const std::string& bytes) const { (void)!::write(master_, bytes.data(), bytes.size()); }
  // Closes the terminal's other end, as a terminal window that is closed:
  // the terminal hangs up.
  void HangUp() {
    ::close(master_);
    master_ = -1;
  }
  // Waits at most seconds for the program to end; its wait status, or -1
  // when it had to be killed.
  int Wait(double seconds) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= giveUp) return -1;
      ::usleep(1000);
    }
    reaped_ = true;
    return status;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A client-mode uncloud of "f" whose client counts each SIGINT and SIGHUP
// it gets, one line with the signal's name each, in the file at count (an
// immediate handler, not perl's deferred one, which would merge two into
// one). Once the first has come the client waits for a second, then fails.
// It makes the file at started when it begins. The record.
std::string CountingClientScene(const Harbour& scene, const std::string& count, const std::string& started) {
  scene.WriteClientSyntax();
  testutil::WriteExecutable(
      scene.App("cloud-client"),
      "#!/usr/bin/perl\nuse strict;\nuse POSIX;\nuse Time::HiRes qw(sleep time);\nmy $n = 0;\n"
      "for my $sig ([SIGINT, 'INT'], [SIGHUP, 'HUP']) {\n"
      "  POSIX::sigaction($sig->[0], POSIX::SigAction->new(sub { $n++; open(my $f, '>>', '" + count +
          "'); print $f \"$sig->[1]\\n\"; close $f; }));\n}\n"
      "open(my $s, '>', '" + started + "'); close $s;\n"
      "my $end = time + 10;\nsleep 0.02 while $n == 0 && time < $end;\n"
      "my $quiet = time + 0.7;\nsleep 0.02 while time < $quiet;\nexit 3;\n");
  const std::string record = scene.Pending("f", kUncloud, {.near = "near bytes"});
  return record;
}

// Waits until the file at path exists, at most ten seconds.
bool AppearsSoon(const std::string& path) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!testutil::Exists(path)) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    ::usleep(1000);
  }
  return true;
}

// A Ctrl-C typed while a client runs goes from the terminal to its whole
// foreground process group, the client included: the program does not send
// it on a second time (once, a client that quits at once on a second
// interrupt skipped its cleanup). The program itself runs under strace,
// which shows the interrupt as the terminal's (SI_KERNEL) and every kill
// the program sends; the client counts each interrupt it gets. The
// program then ends by SIGINT, the record untouched.
TEST(Terminal, ACtrlCReachesTheClientOnce) {
  const std::string strace = testutil::FindOnPath("strace");
  if (strace.empty() || !Executable("/usr/bin/perl")) GTEST_SKIP() << "needs strace(1) and perl(1)";
  Harbour scene;
  const std::string count = scene.Path("signals");
  const std::string started = scene.Path("started");
  const std::string before = CountingClientScene(scene, count, started);
  const std::string log = scene.Path("strace.log");
  OnATerminal run({strace, "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=kill", ZU_BINARY,
                   scene.SyntaxFile(), scene.Work(), "--on-error-skip"});
  ASSERT_TRUE(run.Started()) << "no pseudo-terminal";
  ASSERT_TRUE(AppearsSoon(started));

  run.Type("\x03");
  const int status = run.Wait(20);

  ASSERT_NE(status, -1) << "the run did not end";
  EXPECT_EQ(testutil::ReadFile(count), "INT\n");
  const std::string trace = testutil::ReadFile(log);
  EXPECT_NE(trace.find("si_signo=SIGINT, si_code=SI_KERNEL"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(", SIGINT)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("+++ killed by SIGINT"), std::string::npos) << trace;
  EXPECT_EQ(testutil::ReadFile(scene.Cryptomen("f")), before);
}

// A client run under timeout(1), which puts itself and what it runs into a
// process group of their own: a Ctrl-C at the terminal reaches the
// program's group alone, and the program passes it on, once, to timeout,
// which ends the client. (Without that the run would wait out the client's
// hour.) The client is a shell that notes its pid and becomes sleep(1); the
// program runs under strace, which shows the terminal's interrupt and every
// kill the program sends. The program then ends by SIGINT, as a stop does,
// the record untouched and the client gone.
TEST(Terminal, ACtrlCReachesAClientInAProcessGroupOfItsOwnOnce) {
  const std::string strace = testutil::FindOnPath("strace");
  const std::string timeout = testutil::FindOnPath("timeout");
  if (strace.empty() || timeout.empty()) GTEST_SKIP() << "needs strace(1) and timeout(1)";
  Harbour scene;
  const std::string started = scene.Path("started");
  testutil::WriteExecutable(scene.App("sleeper"), "#!/bin/sh\necho $$ > '" + started + ".new'\nmv '" + started +
                                                      ".new' '" + started + "'\nexec sleep 3600\n");
  const std::string sleeper = scene.App("sleeper");
  testutil::WriteFile(scene.SyntaxFile(), "{\"AppName\": \"" + timeout + "\", \"UploadCmd\": \"3600 " + sleeper +
                                              " put <<FILEPATH>>\", \"DownloadCmd\": \"3600 " + sleeper +
                                              " get <<FILENAME>> <<DIRPATH>>\", \"RemoveCmd\": \"3600 " + sleeper +
                                              " rm <<FILENAME>>\"}");
  const std::string before = scene.Pending("f", kUncloud, {.near = "near bytes"});
  const std::string log = scene.Path("strace.log");
  OnATerminal run({strace, "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=kill", "-e",
                   "signal=SIGINT", ZU_BINARY, scene.SyntaxFile(), scene.Work(), "--on-error-skip"});
  ASSERT_TRUE(run.Started()) << "no pseudo-terminal";
  ASSERT_TRUE(AppearsSoon(started));
  const pid_t client = static_cast<pid_t>(std::stol(testutil::ReadFile(started)));
  // Where the client outlives a failed test, out of the terminal's group,
  // it goes with the test, and timeout with it.
  struct EndsWithTheTest {
    pid_t pid;
    ~EndsWithTheTest() { ::kill(pid, SIGKILL); }
  } ends{client};

  run.Type("\x03");
  const int status = run.Wait(10);

  ASSERT_NE(status, -1) << "the run did not end: the client under timeout never had the interrupt";
  const std::string trace = testutil::ReadFile(log);
  EXPECT_NE(trace.find("si_signo=SIGINT, si_code=SI_KERNEL"), std::string::npos) << trace;
  // One kill, of timeout, with the interrupt.
  size_t kills = 0;
  for (size_t at = trace.find(", SIGINT)"); at != std::string::npos; at = trace.find(", SIGINT)", at + 1)) ++kills;
  EXPECT_EQ(kills, 1u) << trace;
  EXPECT_NE(trace.find("+++ killed by SIGINT"), std::string::npos) << trace;
  EXPECT_EQ(testutil::ReadFile(scene.Cryptomen("f")), before);
  EXPECT_TRUE(::kill(client, 0) != 0 && errno == ESRCH) << "the client " << client << " still runs";
}

// The program leads the session of a terminal that hangs up: the hang-up
// goes to it alone, and it passes it on, so the client gets it once, and
// the program then ends by SIGHUP, the record untouched.
TEST(Terminal, AHangUpOfTheProgramsOwnSessionReachesTheClientOnce) {
  if (!Executable("/usr/bin/perl")) GTEST_SKIP() << "needs perl(1)";
  Harbour scene;
  const std::string count = scene.Path("signals");
  const std::string started = scene.Path("started");
  const std::string before = CountingClientScene(scene, count, started);
  OnATerminal run({ZU_BINARY, scene.SyntaxFile(), scene.Work(), "--on-error-skip"});
  ASSERT_TRUE(run.Started()) << "no pseudo-terminal";
  ASSERT_TRUE(AppearsSoon(started));

  run.HangUp();
  const int status = run.Wait(20);

  ASSERT_NE(status, -1) << "the run did not end";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "wait status " << status;
  EXPECT_EQ(testutil::ReadFile(count), "HUP\n");
  EXPECT_EQ(testutil::ReadFile(scene.Cryptomen("f")), before);
}

}  // namespace
