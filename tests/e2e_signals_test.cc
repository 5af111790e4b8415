// The built binary stopped by a signal: SIGTERM while a client runs, from a
// real timeout during a download, each stop signal at each step of a
// client-mode pull and of a mounted copy over an existing copy, a reader of
// the output that goes away, and one that reads no more; and started with
// SIGCHLD ignored. Each leaves
// the harbour as it was before the action or as the action leaves it.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

extern char** environ;

namespace {

using namespace e2eharbour;

// Whether the process is still there and not merely waiting to be reaped.
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z';
}

// SIGTERM while a slow remove client runs: the client ends with the
// program, nothing is written about its work, the program ends by the same
// signal, and a rerun completes (once, the client outlived the program).
TEST(StopSignal, TermWhileAClientRunsEndsBothAndLeavesTheRecord) {
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "echo $$ > '" + scene.Path("client-pid") + "'\n[ -f '" + scene.Path("slow") +
                         "' ] && sleep 2\n");
  WriteFile(scene.Path("slow"), "");
  const std::string before = scene.Pending("f", kUncloud, {.near = "near bytes", .far = "far bytes", .mounted = false});

  testutil::Child run({ZU_BINARY, scene.Path("syntax.json"), scene.Work()});
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(scene.Path("client-pid")).find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < giveUp) {
    ::usleep(1000);
  }
  const pid_t client = static_cast<pid_t>(std::atoi(ReadFile(scene.Path("client-pid")).c_str()));
  ASSERT_GT(client, 0);
  run.Signal(SIGTERM);
  Ended ended = run.Wait(10);

  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_FALSE(Alive(client));
  EXPECT_EQ(ended.out, scene.Expand(TotalsOne(kUncloud) + HeadingF(kUncloud) + "> $B/cloud-client rm f\n"));
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
  EXPECT_EQ(ReadFile(scene.Clouded("f")), "far bytes");

  ::unlink(scene.Path("slow").c_str());
  Ended again = scene.Run(false);

  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(scene.State(), (Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}));
}

// The reader of the output goes away (a real "| head") during a download:
// the client, which writes to the same pipe, dies of SIGPIPE, the attempt
// is undone (the pull's directory gone, the old copy and the record as
// they were), and the program ends by SIGPIPE at its next line (once, it
// ended with exit 141 with the near copy gone).
TEST(StopSignal, AReaderThatGoesAwayLeavesNoPullHalfDone) {
  Harbour scene;
  const Tree before = ClientPullScene(scene, "[ \"$1\" = get ] && { sleep 0.3; echo fetching; }\n");
  std::vector<std::string> argv{"/bin/bash", "-c", "\"$@\" | head -n 3; exit ${PIPESTATUS[0]}", "zu"};
  for (const std::string& arg : ClientProgram(scene)) argv.push_back(arg);

  Ended ended = testutil::RunBounded(argv);

  EXPECT_EQ(ended.exitStatus, 128 + SIGPIPE);
  EXPECT_EQ(ended.out, TotalsOne(kPull) + HeadingF(kPull));
  EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
}

// The reader of the output goes away (a real "| head") in a run of many
// pushes, under the default policy, through a client that prints once its
// work is done and so dies of SIGPIPE: no further client is started and no
// further file taken up, and the program ends by SIGPIPE. Every record says
// what is so: still pending, or pushed with its far copy there. (Once, every
// upload was taken for failed and made again, without end.)
TEST(StopSignal, AReaderThatGoesAwayEndsTheRunBySigpipe) {
  Harbour scene;
  scene.WriteClientSyntax();
  const std::string cloud = std::string("'") + scene.Cloud() + "'";
  testutil::WriteExecutable(scene.App("cloud-client"),
                            "#!/bin/sh\necho \"$1 $2\" >> '" + scene.Path("calls") + "'\n"
                            "case \"$1\" in\n"
                            "  put) cp \"$2\" " + cloud + "/ ;;\n"
                            "  rm) rm -f " + cloud + "/\"$2\" ;;\n"
                            "esac\nstatus=$?\necho \"cloud-client: $1 done\"\nexit $status\n");
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    names.push_back(std::string("f") + std::to_string(100 + i));
    scene.Pending(names.back(), kPush, {.near = "bytes of " + names.back(), .isFar = false});
  }
  std::vector<std::string> argv{"/bin/bash", "-c", "\"$@\" | head -n 5; exit ${PIPESTATUS[0]}", "zu"};
  for (const std::string& arg : ClientProgram(scene, false)) argv.push_back(arg);

  Ended ended = testutil::RunBounded(argv, 20);

  ASSERT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 128 + SIGPIPE);
  int pushed = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string record = ReadFile(scene.Cryptomen(name));
    if (record == Done(kPush)) {
      ++pushed;
      EXPECT_EQ(ReadFile(scene.Clouded(name)), "bytes of " + name);
    } else {
      EXPECT_EQ(record, SampleImage(true, false, kPush));
    }
    EXPECT_EQ(ReadFile(scene.Near(name)), "bytes of " + name);
  }
  EXPECT_LT(pushed, 60);
  // Each upload was made at most once.
  const std::string calls = ReadFile(scene.Path("calls"));
  for (const std::string& name : names) {
    const std::string put = std::string("put ") + scene.Near(name) + "\n";
    const size_t first = calls.find(put);
    EXPECT_TRUE(first == std::string::npos || calls.find(put, first + 1) == std::string::npos)
        << name << " uploaded more than once:\n" << calls;
  }
}

// A pipe's two ends, closed with it.
struct PipeEnds {
  int read = -1;
  int write = -1;
  ~PipeEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Whether the process sleeps in a write to a pipe: its wait channel
// (pipe_write, anon_pipe_write), or else its system call where the kernel
// tells no channel (write, 1 on x86-64, to descriptor 1).
bool BlockedInPipeWrite(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string channel = ReadFile(proc + "/wchan");
  if (channel.ends_with("pipe_write")) return true;
  return channel.empty() && ReadFile(proc + "/syscall").starts_with("1 0x1 ");
}

// The program's standard output is a pipe that nobody reads, full but for
// the totals line: the client-mode pull's first lines, written while stop
// signals are held, wait for room that never comes. SIGTERM still ends the
// program, by that signal, with the harbour as it was: the write is given
// up, no line after it is written, and the download never starts. (Once,
// the write was made again and again, and the program waited for ever.)
TEST(StopSignal, AConsoleWriteOnAFullPipeStillEndsTheProgram) {
  Harbour scene;
  const Tree before = ClientPullScene(scene);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  PipeEnds closer{fds[0], fds[1]};
  // One page of room, all of it but the totals line taken.
  if (::fcntl(fds[1], F_SETPIPE_SZ, 4096) != 4096) GTEST_SKIP() << "a pipe of one 4096-byte page cannot be had";
  const std::string totals = TotalsOne(kPull);
  const std::string filler(4096 - totals.size(), 'x');
  ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

  const std::vector<std::string> argv = ClientProgram(scene);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);
  ::close(fds[1]);
  closer.write = -1;

  // Asks done (once true, never again) for at most ten seconds.
  auto waitFor = [](const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= giveUp) return false;
      ::usleep(2000);
    }
  };
  const bool blocked = waitFor([&] { return BlockedInPipeWrite(pid); });
  ::kill(pid, SIGTERM);
  int status = 0;
  const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  // What the program wrote, read only now: reading makes room.
  std::string out;
  char chunk[8192];
  if (!ended) {
    (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (::read(fds[0], chunk, sizeof chunk) > 0) {
    }
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
  } else {
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  }

  EXPECT_TRUE(blocked) << "the program never waited in a write to the pipe";
  ASSERT_TRUE(ended) << "the program went on waiting for room in the pipe after SIGTERM";
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(out, filler + totals);
  EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
}

// SIGTERM from a real timeout during a download: the client ends, the old
// copy is at the near path with nothing beside it (the pull's directory
// gone), the record is untouched, and the program ends by the signal
// (timeout says 124).
TEST(StopSignal, TimeoutDuringADownloadLeavesTheOldCopy) {
  Harbour scene;
  const Tree before = ClientPullScene(scene, "[ \"$1\" = get ] && exec sleep 30\n");

  Ended ended = testutil::RunBounded(
      [&] {
        std::vector<std::string> argv{testutil::FindOnPath("timeout"), "1"};
        for (const std::string& arg : ClientProgram(scene)) argv.push_back(arg);
        return argv;
      }(),
      20);

  EXPECT_EQ(ended.exitStatus, 124);
  EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
}

// Each stop signal at each step of a client-mode pull (strace delivers it
// at the step's system call): the program ends by that signal, and the
// harbour is as it was before the attempt or as the done pull leaves it,
// with nothing beside.
TEST(StopSignal, EachSignalAtEachStepOfAClientPullLeavesBeforeOrAfter) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Step {
    const char* what;
    const char* calls;
    const char* path;  // in the harbour; "" for any
  };
  const Step steps[] = {
      {"looking at the old copy", "lstat,newfstatat", "f"},
      {"making the pull's directory", "mkdir,mkdirat", "Zurozoz-uvidur-download"},
      {"the download", "wait4", ""},
      {"flushing the new copy", "fdatasync", "Zurozoz-uvidur-download/f"},
      {"putting it in place", "rename,renameat,renameat2", "f"},
      {"removing the pull's directory", "rmdir,unlinkat", "Zurozoz-uvidur-download"},
      {"writing the record", "write,pwrite64", ".f"},
  };
  for (const Step& step : steps) {
    for (const char* sig : {"TERM", "INT", "HUP"}) {
      SCOPED_TRACE(std::string(step.what) + ", SIG" + sig);
      Harbour scene;
      const Tree before = ClientPullScene(scene, "[ \"$1\" = get ] && sleep 0.3\n");
      const std::vector<std::string> paths =
          *step.path == '\0' ? std::vector<std::string>{} : faultutil::HarbourEntry(scene.Near(step.path));

      Ended ended = testutil::RunBounded(faultutil::UnderStrace(
          step.calls, {std::string("inject=") + step.calls + ":signal=" + sig + ":when=1"}, ClientProgram(scene),
          paths));

      const int want = std::strcmp(sig, "TERM") == 0 ? SIGTERM : std::strcmp(sig, "INT") == 0 ? SIGINT : SIGHUP;
      EXPECT_EQ(ended.signal, want) << ended.out;
      const Tree got = scene.State();
      EXPECT_TRUE(got == before || got == PulledState())
          << "from before:\n" << faultutil::Differences(got, before) << "from after:\n"
          << faultutil::Differences(got, PulledState());
    }
  }
}

// Each stop signal at each step of a mounted copy over an existing copy, in
// both directions, and a failure of the copy: strace delivers the signal
// (or the error) at the step's system call on the new copy, written unnamed
// in the old one's directory and linked beside it (the run's only such
// calls: strace cannot name an unnamed file in advance), or on its
// directory. Until the rename the old copy stays whole; from it on the new
// copy is whole in its place; the record still names the action, nothing
// stays beside the copy, and a rerun completes. Once, a stop part way
// through left the old copy cut short under a record that still vouched
// for it. (A named new copy's close, before its rename, fails on FUSE in
// e2e_durability_test.cc.)
TEST(StopSignal, EachSignalAtEachStepOfAMountedCopyOverACopyLeavesOneWholeCopy) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Step {
    const char* what;
    const char* calls;
    const char* fault;  // "signal" for each stop signal in turn, else the injection
    const char* error;  // what the injection makes the error line say
    bool onDirectory;   // else on the new copy
    bool newInPlace;    // the step comes once the new copy has taken the old one's place
  };
  const Step steps[] = {
      {"the copy, part way", "copy_file_range", "signal", "", false, false},
      {"flushing the new copy", "fdatasync", "signal", "", false, false},
      {"flushing it fails", "fdatasync", "error=EIO", "flush", false, false},
      {"giving it the old copy's mode", "fchmod", "signal", "", false, false},
      // The link is made before the signal's stop is seen, and the rename
      // follows it.
      {"linking it beside", "linkat", "signal", "", false, true},
      {"linking it fails", "linkat", "error=EIO", "link", false, false},
      {"renaming it into place", "rename,renameat,renameat2", "signal", "", false, true},
      {"flushing the directory", "fsync", "signal", "", true, true},
  };
  // Pieces of a few MiB: the copy takes several.
  const std::string newBytes = Bytes(10 * 1024 * 1024 + 17);
  const std::string oldBytes = "the old copy, whole";
  // The old copy's mode is one that the umask would not give a new file,
  // so that the new copy needs it set.
  const mode_t savedMask = ::umask(022);
  for (uint8_t action : {kPush, kPull}) {
    for (const Step& step : steps) {
      const bool signals = std::strcmp(step.fault, "signal") == 0;
      for (const char* sig : signals ? std::vector<const char*>{"TERM", "INT"} : std::vector<const char*>{""}) {
        SCOPED_TRACE(std::string(ActionName(action)) + ", " + step.what + (signals ? ", SIG" : "") + sig);
        Harbour scene;
        const std::string copy = action == kPush ? scene.Mounted("f") : scene.Near("f");
        const std::string source = action == kPush ? scene.Near("f") : scene.Mounted("f");
        const std::string beside = action == kPush ? scene.Mounted("f.push-new") : scene.Near("f.pull-new");
        const std::string record = scene.Pending("f", action);
        WriteFile(source, newBytes);
        WriteFile(copy, oldBytes);
        ASSERT_EQ(::chmod(copy.c_str(), 0666), 0);
        std::vector<std::string> paths{action == kPush ? scene.Mount() : scene.Work()};
        if (!step.onDirectory) paths.clear();
        // The second piece of the copy, so that some of it is written.
        const std::string when = std::strcmp(step.calls, "copy_file_range") == 0 ? "2" : "1";
        const std::string fault = signals ? std::string("signal=") + sig : step.fault;

        Ended ended = testutil::RunBounded(faultutil::UnderStrace(
            step.calls, {std::string("inject=") + step.calls + ":" + fault + ":when=" + when},
            Harbour::Program(scene.Args(true)), paths));

        if (signals) {
          EXPECT_EQ(ended.signal, std::strcmp(sig, "TERM") == 0 ? SIGTERM : SIGINT) << ended.out;
        } else {
          EXPECT_EQ(ended.exitStatus, 0) << ended.out;
          EXPECT_NE(ended.out.find(std::string("Error: ") + step.error + " " + copy + ": Input/output error\n"),
                    std::string::npos)
              << ended.out;
        }
        EXPECT_EQ(ended.out.find("Done."), std::string::npos) << ended.out;
        EXPECT_TRUE(ReadFile(copy) == (step.newInPlace ? newBytes : oldBytes)) << ReadFile(copy).size() << " bytes";
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), record);
        EXPECT_FALSE(Exists(beside)) << "a new copy left beside";

        Ended again = scene.Run(true);

        EXPECT_EQ(again.exitStatus, 0) << again.out;
        EXPECT_TRUE(ReadFile(copy) == newBytes);
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(action));
        EXPECT_FALSE(Exists(beside));
        struct stat st;
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
      }
    }
  }
  ::umask(savedMask);
}

// A system call that a signal interrupts (EINTR) before it has written
// anything is made again: the record's write-back and the mounted copy's
// kernel copy (copy_file_range; a copy between regular files makes no
// write) each meet one, made by strace, and the action succeeds, the copy
// still by the kernel rather than by the slower ways it falls back on.
TEST(InterruptedWrite, IsMadeAgainAndTheActionSucceeds) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    uint8_t action;
    bool mounted;
    const char* call;  // interrupted once
    int calls;         // of it in all, the interrupted one and the one made again included
  };
  const Case cases[] = {
      {"the record's write-back of a mounted push", kPush, true, "pwrite64", 2},
      {"the record's write-back of a client-mode pull", kPull, false, "pwrite64", 2},
      {"the kernel copy of a mounted push", kPush, true, "copy_file_range", 2},
      {"the kernel copy of a mounted pull", kPull, true, "copy_file_range", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    if (!c.mounted) scene.WriteCpRmSyntax();
    scene.Pending("f", c.action, {.near = "near bytes", .far = "far bytes", .mounted = c.mounted});
    const bool onRecord = std::strcmp(c.call, "pwrite64") == 0;
    // The copy's source: the new copy is written beside the old one.
    const std::string source = c.action == kPush ? scene.Near("f") : scene.Mounted("f");
    const std::vector<std::string> paths =
        onRecord ? faultutil::HarbourEntry(scene.Cryptomen("f")) : std::vector<std::string>{source};
    const std::string log = scene.Path("strace.log");

    Ended ended = testutil::RunBounded(faultutil::UnderStrace(
        "pwrite64,copy_file_range,sendfile,read,write", {std::string("inject=") + c.call + ":error=EINTR:when=1"},
        Harbour::Program(scene.Args(c.mounted)), paths, faultutil::Traced::ProgramOnly, log));

    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    EXPECT_EQ(ended.out.find("Error"), std::string::npos) << ended.out;
    EXPECT_NE(ended.out.find(ProgressOne(c.action)), std::string::npos) << ended.out;
    const std::string moved = c.action == kPush ? "near bytes" : "far bytes";
    EXPECT_EQ(ReadFile(scene.Near("f")), moved);
    EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), moved);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(c.action));
    // The interrupted call made again, and no other call that reads or
    // writes the record or the copy.
    std::vector<std::string> calls;
    const std::string trace = ReadFile(log);
    for (size_t at = 0, end; (end = trace.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = trace.substr(at, end - at);
      if (line.rfind("---", 0) != 0) calls.push_back(line.substr(0, line.find('(')));
    }
    EXPECT_EQ(calls, std::vector<std::string>(static_cast<size_t>(c.calls), c.call)) << trace;
  }
}

// Started with SIGCHLD ignored, as some supervisors start programs, the
// program still waits for its clients (once, every client-mode action
// failed with "No child processes" after the client had done its work).
TEST(IgnoredChildSignal, ClientsAreStillWaitedFor) {
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "");
  scene.Pending("f", kPush, {.near = "near bytes"});
  // perl, which Debian always has, ignores the signal as it is asked; the
  // shells keep SIGCHLD for themselves.
  std::vector<std::string> argv{"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", ZU_BINARY};
  for (const std::string& arg : scene.Args(false)) argv.push_back(arg);

  Ended ended = testutil::RunBounded(argv);

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
  EXPECT_EQ(ReadFile(scene.Clouded("f")), "near bytes");
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPush));
}

}  // namespace
