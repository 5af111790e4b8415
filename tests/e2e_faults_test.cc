// The built binary under faults that it must survive without losing a file:
// killed inside the record's write-back and between a far removal and the
// write-back (strace), stopped by SIGTERM while a client runs, short of
// space, over the file size limit, given FIFOs, devices, sockets and
// dangling links, a record or harbour file vanishing between the passes, a
// mounted directory that is the harbour, broken clients, syntax files given
// as pipes and the harbour entry "...". Each fault is followed by a run
// without it, which must complete. A fault this machine cannot make is
// skipped with its reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "action_fixture.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using actionfixture::kPush;
using actionfixture::kPull;
using actionfixture::kUncloud;
using actionfixture::kAnnihilate;
using actionfixture::Scene;
using faultutil::Ended;
using faultutil::Tree;
using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;


// A record with the sample values on both sides.
constexpr auto Pending = actionfixture::SampleImage;

// The record of Pending(true, true, action) once the action is done.
std::string Done(uint8_t action) {
  switch (action) {
    case kPush: return actionfixture::kAfterPush;
    case kPull: return actionfixture::kAfterPull;
    case kUncloud: return actionfixture::kAfterUncloud;
    default: return "<no record>";
  }
}

const char* ActionName(uint8_t action) {
  static const char* const kNames[] = {"none", "push", "pull", "uncloud", "annihilate"};
  return action <= kAnnihilate ? kNames[action] : "unknown";
}

// The totals line of a run with one pending action.
std::string TotalsOne(uint8_t action) {
  char line[80];
  std::snprintf(line, sizeof line, "Push %d. Pull %d. Uncloud %d. Annihilate %d.\n", action == kPush,
                action == kPull, action == kUncloud, action == kAnnihilate);
  return line;
}

// The progress line after the one pending action is done.
std::string ProgressOne(uint8_t action) {
  const int push = action == kPush, pull = action == kPull, uncloud = action == kUncloud,
            annihilate = action == kAnnihilate;
  char line[128];
  std::snprintf(line, sizeof line, "Pushed %d / %d. Pulled %d / %d. Unclouded %d / %d. Annihilated %d / %d.\n",
                push, push, pull, pull, uncloud, uncloud, annihilate, annihilate);
  return line;
}

// The heading of file "f"'s action.
std::string HeadingF(uint8_t action) {
  static const char* const kDoing[] = {"", "pushing...", "pulling...", "unclouding...", "annihilating..."};
  return std::string("\n\"f\": ") + kDoing[action] + "\n";
}

Ended RunBinary(const std::vector<std::string>& args, double seconds = 20) {
  std::vector<std::string> argv{ZU_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return faultutil::RunBounded(argv, seconds);
}

// The program's arguments for the scene in either mode, under
// --on-error-skip.
std::vector<std::string> Args(const Scene& scene, bool mounted) {
  return {mounted ? scene.Mount() : scene.Path("syntax.json"), scene.Work(), "--on-error-skip"};
}

std::string ModeName(bool mounted) { return mounted ? "mounted" : "client"; }

// The scene's syntax file, naming its cloud-client for all three operations.
void WriteSyntax(const Scene& scene) {
  WriteFile(scene.Path("syntax.json"), faultutil::SyntaxFor(scene.App("cloud-client")));
}

// Replaces the scene's cloud-client by one that runs firstLines, then does
// its work on the scene's cloud directory (a removal of a missing file
// fails), and logs nothing.
void WriteClient(const Scene& scene, const std::string& firstLines) {
  const std::string cloud = std::string("'") + scene.Cloud() + "'";
  std::string script = "#!/bin/sh\n";
  script += firstLines;
  script += "case \"$1\" in\n";
  script += "  put) exec cp \"$2\" " + cloud + "/ ;;\n";
  script += "  get) exec cp " + cloud + "/\"$2\" \"$3/$2\" ;;\n";
  script += "  rm) exec rm " + cloud + "/\"$2\" ;;\n";
  script += "esac\nexit 99\n";
  testutil::WriteExecutable(scene.App("cloud-client"), script);
}

// The harbour, the mounted directory and the cloud, each entry under
// "work/", "mount/" or "cloud/".
Tree StateOf(const Scene& scene) { return faultutil::TreeOf(scene.Path("."), {"work", "mount", "cloud"}); }

// Why strace cannot inject faults here, or "" when it can.
std::string StraceUnusable() {
  const std::string strace = faultutil::FindOnPath("strace");
  if (strace.empty()) return "strace is not installed";
  Ended probe = faultutil::RunBounded({strace, "-o", "/dev/null", "/bin/true"});
  if (probe.exitStatus != 0) return "strace cannot trace here: " + probe.err;
  return "";
}

// The binary run under strace, which acts on the named system calls that
// touch path. A sanitizer build's leak check cannot work under ptrace, and
// would end the run with status 1: it is switched off there.
Ended RunUnderStrace(const std::string& path, const std::string& calls, const std::string& inject,
                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{faultutil::FindOnPath("strace"),
                                "-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-P", path,
                                "-e", "trace=" + calls, "-e", "inject=" + calls + ":" + inject, ZU_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return faultutil::RunBounded(argv);
}

// The binary run with bash's "ulimit -f" (1024-byte blocks) and SIGXFSZ
// ignored, so that a write past the limit fails with EFBIG. Its standard
// output goes through a pipe, which the limit leaves alone.
Ended RunWithFileLimit(int blocks, const std::vector<std::string>& args) {
  std::vector<std::string> argv{
      "/bin/bash", "-c",
      "trap '' XFSZ; set -o pipefail; (ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\") | cat",
      ZU_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return faultutil::RunBounded(argv);
}

// size bytes of text.
std::string Bytes(size_t size) {
  std::string text;
  while (text.size() < size) text += "0123456789abcdef";
  text.resize(size);
  return text;
}

// A record whose write-back is killed or fails keeps its old 100 bytes
// (once, the write-back left an empty record); the action's transfer is
// done, and a rerun completes the action. A client-mode uncloud is left
// out: its rerun asks the client to remove an object that is already gone,
// which the stand-in client, like many, refuses.
TEST(WriteBack, KilledOrFailingLeavesTheOldRecordAndARerunCompletes) {
  if (std::string why = StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (bool mounted : {true, false}) {
    for (uint8_t action : {kPush, kPull, kUncloud}) {
      if (!mounted && action == kUncloud) continue;
      for (const char* inject : {"signal=KILL", "error=ENOSPC"}) {
        SCOPED_TRACE(ModeName(mounted) + " " + ActionName(action) + ", " + inject);
        Scene scene;
        WriteSyntax(scene);
        const std::string before = Pending(true, true, action);
        WriteFile(scene.Cryptomen("f"), before);
        WriteFile(scene.Near("f"), "near bytes");
        WriteFile(scene.Far(mounted, "f"), "far bytes");

        Ended hit = RunUnderStrace(scene.Cryptomen("f"), "write,pwrite64", inject, Args(scene, mounted));

        if (std::strcmp(inject, "signal=KILL") == 0) {
          EXPECT_EQ(hit.signal, SIGKILL) << hit.out;
        } else {
          EXPECT_EQ(hit.exitStatus, 0);
          const std::string tail = "Error: cannot write cryptomen\n";
          EXPECT_EQ(hit.out.substr(hit.out.size() - std::min(hit.out.size(), tail.size())), tail) << hit.out;
        }
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
        const std::string wantNear = action == kPull ? "far bytes" : "near bytes";
        const std::string wantFar = action == kPush ? "near bytes" : action == kPull ? "far bytes" : "<missing>";
        EXPECT_EQ(ReadFile(scene.Near("f")), wantNear);
        EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), wantFar);

        Ended again = RunBinary(Args(scene, mounted));

        EXPECT_EQ(again.exitStatus, 0) << again.out;
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(action));
        EXPECT_EQ(ReadFile(scene.Near("f")), wantNear);
        EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), wantFar);
        EXPECT_FALSE(Exists(scene.Near("f.pull-aside")));
      }
    }
  }
}

// An uncloud or annihilate killed after the far copy is gone and before
// the record is written or removed completes on the next run, which finds
// the far copy already gone (mounted-directory mode).
TEST(WriteBack, KilledBetweenTheFarRemovalAndTheRecordCompletesOnTheNextRun) {
  if (std::string why = StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    uint8_t action;
    const char* calls;   // the record's system call to kill at: the write-back's write, or the removal
    const char* inject;
  };
  const Case cases[] = {{kUncloud, "write,pwrite64", "signal=KILL"},
                        {kAnnihilate, "unlink,unlinkat", "signal=KILL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ActionName(c.action));
    Scene scene;
    const std::string before = Pending(true, true, c.action);
    WriteFile(scene.Cryptomen("f"), before);
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Mounted("f"), "far bytes");

    Ended hit = RunUnderStrace(scene.Cryptomen("f"), c.calls, c.inject, Args(scene, true));

    EXPECT_EQ(hit.signal, SIGKILL) << hit.out;
    EXPECT_FALSE(Exists(scene.Mounted("f")));
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);

    Ended again = RunBinary(Args(scene, true));

    EXPECT_EQ(again.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) +
                                      "Removing \"f\" from mounted dir...\nDone.\n" + ProgressOne(c.action)));
    EXPECT_EQ(again.exitStatus, 0);
    const Tree wantHarbour = c.action == kUncloud ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}
                                                  : Tree{{"work/f", "near bytes"}};
    EXPECT_EQ(StateOf(scene), wantHarbour);
  }
}

// In client-command mode an uncloud killed between the remove command and
// the write-back completes on the next run when the remove command, like
// "rm -f" or "aws s3 rm", succeeds on an object that is already gone. (With
// a client that fails there, every later run fails the same way: the
// program judges a client by its exit status alone.)
TEST(WriteBack, ClientUncloudKilledBeforeTheWriteBackCompletesWithAForgivingRemove) {
  if (std::string why = StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Scene scene;
  WriteSyntax(scene);
  WriteClient(scene, "[ \"$1\" = rm ] && exec rm -f '" + scene.Cloud() + "'/\"$2\"\n");
  WriteFile(scene.Cryptomen("f"), Pending(true, true, kUncloud));
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");

  Ended hit = RunUnderStrace(scene.Cryptomen("f"), "write,pwrite64", "signal=KILL", Args(scene, false));
  ASSERT_EQ(hit.signal, SIGKILL) << hit.out;
  ASSERT_FALSE(Exists(scene.Clouded("f")));
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Pending(true, true, kUncloud));
  Ended again = RunBinary(Args(scene, false));

  EXPECT_EQ(again.exitStatus, 0) << again.out;
  EXPECT_EQ(StateOf(scene), (Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}));
}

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
  Scene scene;
  WriteSyntax(scene);
  WriteClient(scene, "echo $$ > '" + scene.Path("client-pid") + "'\n[ -f '" + scene.Path("slow") +
                         "' ] && sleep 2\n");
  WriteFile(scene.Path("slow"), "");
  const std::string before = Pending(true, true, kUncloud);
  WriteFile(scene.Cryptomen("f"), before);
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");

  faultutil::Child run({ZU_BINARY, scene.Path("syntax.json"), scene.Work()});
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
  Ended again = RunBinary(Args(scene, false));

  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(StateOf(scene), (Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}));
}

// A copy that runs out of space on the mounted side fails with the
// system's reason; the record and the near copy stay, and once there is
// room a rerun completes.
TEST(NoSpace, PushToAFullMountedDirectory) {
  Scene scene;
  faultutil::Tmpfs tmpfs(scene.Mount(), 64);
  if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
  const std::string big = Bytes(200 * 1024);
  const std::string before = Pending(true, false, kPush);
  WriteFile(scene.Cryptomen("f"), before);
  WriteFile(scene.Near("f"), big);

  Ended full = RunBinary(Args(scene, true));

  EXPECT_EQ(full.out, scene.Expand(TotalsOne(kPush) + HeadingF(kPush) +
                                   "Copying \"f\" to mounted dir...\n"
                                   "Error: write $M/f: No space left on device\n"));
  EXPECT_EQ(full.exitStatus, 0);
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
  EXPECT_EQ(ReadFile(scene.Near("f")), big);

  tmpfs.Resize(1024);
  Ended again = RunBinary(Args(scene, true));

  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(StateOf(scene), (Tree{{"work/f", big}, {"work/.f", Done(kPush)}, {"mount/f", big}}));
}

// A pull that runs out of space in the harbour fails; the record and the
// far copy stay, a client-mode pull puts the old near copy back, and once
// there is room a rerun completes. (A mounted-mode pull writes over the old
// near copy in place, so what it leaves there is part of the new one.)
TEST(NoSpace, PullIntoAFullHarbour) {
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(ModeName(mounted));
    Scene scene;
    WriteSyntax(scene);
    faultutil::Tmpfs tmpfs(scene.Work(), 64);
    if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
    const std::string big = Bytes(200 * 1024);
    const std::string before = Pending(true, true, kPull);
    WriteFile(scene.Cryptomen("f"), before);
    WriteFile(scene.Near("f"), "old near bytes");
    WriteFile(scene.Far(mounted, "f"), big);

    Ended full = RunBinary(Args(scene, mounted));

    const std::string lines = mounted ? "Copying \"f\" from mounted dir...\n"
                                        "Error: write $W/f: No space left on device\n"
                                      : "Removing old (if any)...\nDownloading new...\n"
                                        "> $B/cloud-client get f $W\n"
                                        "Error: run $B/cloud-client: exit status 1\n";
    EXPECT_EQ(full.out, scene.Expand(TotalsOne(kPull) + HeadingF(kPull) + lines));
    EXPECT_EQ(full.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
    EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), big);
    if (!mounted) {
      EXPECT_EQ(ReadFile(scene.Near("f")), "old near bytes");
    }
    EXPECT_FALSE(Exists(scene.Near("f.pull-aside")));

    tmpfs.Resize(1024);
    Ended again = RunBinary(Args(scene, mounted));

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Near("f")), big);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPull));
    EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), big);
    EXPECT_FALSE(Exists(scene.Near("f.pull-aside")));
  }
}

// Writes past the file size limit fail with EFBIG: a copy on either side,
// a download by the client, and with no room at all the record's
// write-back. Nothing is lost and a rerun without the limit completes.
TEST(FileTooLarge, EachWritePastTheLimitFailsAndARerunCompletes) {
  struct Case {
    const char* label;
    bool mounted;
    uint8_t action;
    int blocks;
    std::string lines;  // after the heading
    bool nearKept;      // else part of the far copy is written over it
  };
  const std::string big = Bytes(100 * 1024);
  const Case cases[] = {
      {"push", true, kPush, 8, "Copying \"f\" to mounted dir...\nError: write $M/f: File too large\n", true},
      {"pull", true, kPull, 8, "Copying \"f\" from mounted dir...\nError: write $W/f: File too large\n", false},
      {"client pull", false, kPull, 8,
       "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W\n"
       "Error: run $B/cloud-client: exit status 1\n",
       true},
      {"uncloud with no room for the record", true, kUncloud, 0,
       "Removing \"f\" from mounted dir...\nDone.\nError: cannot write cryptomen\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scene scene;
    WriteSyntax(scene);
    const std::string before = Pending(true, true, c.action);
    WriteFile(scene.Cryptomen("f"), before);
    // Both copies are too large; the client-mode pull's old near copy is
    // whole, and comes back.
    WriteFile(scene.Near("f"), big);
    WriteFile(scene.Far(c.mounted, "f"), c.action == kPull ? Bytes(120 * 1024) : big);

    Ended limited = RunWithFileLimit(c.blocks, Args(scene, c.mounted));

    EXPECT_EQ(limited.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) + c.lines));
    EXPECT_EQ(limited.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
    if (c.nearKept) {
      EXPECT_EQ(ReadFile(scene.Near("f")), big);
    }
    // The far copy a pull reads stays whole; the one a push writes is
    // written over, and the one an uncloud removes is gone.
    if (c.action == kPull) {
      EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), Bytes(120 * 1024));
    } else if (c.action == kUncloud) {
      EXPECT_FALSE(Exists(scene.Far(c.mounted, "f")));
    }
    EXPECT_FALSE(Exists(scene.Near("f.pull-aside")));

    Ended again = RunBinary(Args(scene, c.mounted));

    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(c.action));
    const std::string moved = c.action == kPull ? Bytes(120 * 1024) : big;
    EXPECT_EQ(ReadFile(scene.Near("f")), moved);
    if (c.action == kUncloud) {
      EXPECT_FALSE(Exists(scene.Far(c.mounted, "f")));
    } else {
      EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), moved);
    }
  }
}

enum class Kind { Fifo, Device, Socket, DanglingLink };
enum class Place { Near, Far, Record };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Fifo: return "FIFO";
    case Kind::Device: return "link to /dev/zero";
    case Kind::Socket: return "socket";
    case Kind::DanglingLink: return "dangling link";
  }
  return "";
}

void MakeSpecial(Kind kind, const std::string& path, const Scene& scene) {
  switch (kind) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    case Kind::Device: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
    case Kind::DanglingLink: ASSERT_EQ(::symlink(scene.Path("nowhere").c_str(), path.c_str()), 0); break;
    case Kind::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, path.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
      break;
    }
  }
}

// The reason given for the kind as the source of a copy: a socket cannot
// be opened at all.
std::string SourceRefusal(Kind kind) {
  switch (kind) {
    case Kind::DanglingLink: return "No such file or directory";
    case Kind::Socket: return "No such device or address";
    default: return "not a regular file";
  }
}

// FIFOs, devices, sockets and dangling links as harbour files, far copies
// and records: each run ends within its time limit, what is refused is left
// as it was (and done once a regular file takes the special one's place),
// and what an action replaces or removes is only what it should.
// A regular file written through a link is left out: the link is followed
// as any program follows it. The runs have a file size limit, so that a
// regression that copies /dev/zero ends at once.
TEST(SpecialFiles, NeverHangAndLoseNothing) {
  struct Case {
    Place place;
    Kind kind;
    bool mounted;
    uint8_t action;
    std::string lines;  // after the totals, or the whole output when a record is odd
    int wantExit;
    std::map<std::string, std::optional<std::string>> changes;  // of the state, nullopt: removed
  };
  const Kind kinds[] = {Kind::Fifo, Kind::Device, Kind::Socket, Kind::DanglingLink};
  std::vector<Case> cases;
  for (Kind kind : kinds) {
    const std::string refused = SourceRefusal(kind);
    cases.push_back({Place::Near, kind, true, kPush,
                     "Copying \"f\" to mounted dir...\nError: open $W/f: " + refused + "\n", 0, {}});
    cases.push_back({Place::Near, kind, false, kPush, "Error: open $W/f: " + refused + "\n", 0, {}});
    if (kind != Kind::DanglingLink) {
      cases.push_back({Place::Near, kind, true, kPull,
                       "Copying \"f\" from mounted dir...\nError: open $W/f: not a regular file\n", 0, {}});
      cases.push_back({Place::Far, kind, true, kPush,
                       "Copying \"f\" to mounted dir...\nError: open $M/f: not a regular file\n", 0, {}});
    }
    // Whatever is at the near path gives way to the download.
    cases.push_back({Place::Near, kind, false, kPull,
                     "Removing old (if any)...\nOld not found.\nDownloading new...\n"
                     "> $B/cloud-client get f $W\n" + ProgressOne(kPull),
                     0,
                     {{"work/f", "far bytes"}, {"work/.f", Done(kPull)}}});
    cases.push_back({Place::Far, kind, true, kPull,
                     "Copying \"f\" from mounted dir...\nError: open $M/f: " + refused + "\n", 0, {}});
    // The removals take the far entry, whatever it is, and leave the near
    // one alone.
    cases.push_back({Place::Far, kind, true, kUncloud,
                     "Removing \"f\" from mounted dir...\nDone.\n" + ProgressOne(kUncloud),
                     0,
                     {{"mount/f", std::nullopt}, {"work/.f", Done(kUncloud)}}});
    cases.push_back({Place::Far, kind, true, kAnnihilate,
                     "Removing \"f\" from mounted dir...\nDone.\n" + ProgressOne(kAnnihilate),
                     0,
                     {{"mount/f", std::nullopt}, {"work/.f", std::nullopt}}});
    for (uint8_t action : {kUncloud, kAnnihilate}) {
      cases.push_back({Place::Near, kind, true, action,
                       "Removing \"f\" from mounted dir...\nDone.\n" + ProgressOne(action),
                       0,
                       {{"mount/f", std::nullopt},
                        {"work/.f", action == kUncloud ? std::optional(Done(kUncloud)) : std::nullopt}}});
    }
    const std::string reason =
        kind == Kind::Fifo || kind == Kind::Device ? "wrong file size" : "cannot read data from file";
    cases.push_back({Place::Record, kind, true, kPush,
                     "Error: " + reason + "\nError: cannot get cryptomen data from \".f\"\nBrisko sank!\n", 1, {}});
  }

  for (const Case& c : cases) {
    static const char* const kPlaces[] = {"harbour file", "far copy", "record"};
    SCOPED_TRACE(std::string(KindName(c.kind)) + " as " + kPlaces[static_cast<int>(c.place)] + ", " +
                 ModeName(c.mounted) + " " + ActionName(c.action));
    Scene scene;
    WriteSyntax(scene);
    const std::string nearPath = scene.Near("f");
    const std::string farPath = scene.Far(c.mounted, "f");
    const std::string recordPath = scene.Cryptomen("f");
    const std::tuple<Place, std::string, std::string> entries[] = {
        {Place::Near, nearPath, "near bytes"},
        {Place::Far, farPath, "far bytes"},
        {Place::Record, recordPath, Pending(true, true, c.action)}};
    std::string specialPath;
    std::string regularBytes;  // what the special file stands in for
    for (const auto& [place, path, bytes] : entries) {
      if (place == c.place) {
        MakeSpecial(c.kind, path, scene);
        specialPath = path;
        regularBytes = bytes;
      } else {
        WriteFile(path, bytes);
      }
    }
    Tree want = StateOf(scene);
    for (const auto& [path, bytes] : c.changes) {
      if (bytes) {
        want[path] = *bytes;
      } else {
        want.erase(path);
      }
    }
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -f 2048; exec \"$0\" \"$@\"", ZU_BINARY};
    for (const std::string& arg : Args(scene, c.mounted)) argv.push_back(arg);

    Ended ended = faultutil::RunBounded(argv, 10);

    EXPECT_FALSE(ended.timedOut);
    const std::string wantOut =
        c.place == Place::Record ? c.lines : TotalsOne(c.action) + HeadingF(c.action) + c.lines;
    EXPECT_EQ(ended.out, scene.Expand(wantOut));
    EXPECT_EQ(ended.exitStatus, c.wantExit);
    EXPECT_EQ(faultutil::Differences(StateOf(scene), want), "");
    if (!c.changes.empty()) continue;

    // Refused: with a regular file in the special one's place, the action
    // completes.
    ASSERT_EQ(::unlink(specialPath.c_str()), 0);
    WriteFile(specialPath, regularBytes);
    Ended again = RunBinary(Args(scene, c.mounted));

    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_EQ(ReadFile(recordPath), Done(c.action));
  }
}

// A client that deletes another file's record or harbour file while it runs
// makes that file vanish between the passes: the run sinks on the missing
// record, and a push whose near copy is gone is refused before the old far
// copy is removed. Nothing is lost, and once the file is back a rerun
// completes.
TEST(Vanishing, BetweenThePassesNothingIsLost) {
  struct Case {
    const char* vanishing;
    std::string lines;  // after file a's
    int wantExit;
  };
  const Case cases[] = {
      {".b", "Error: cannot read data from file\nError: cannot get cryptomen data from \".b\"\nBrisko sank!\n", 1},
      {"b", "\n\"b\": pushing...\nError: open $W/b: No such file or directory\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vanishing) + " vanishing");
    Scene scene;
    WriteSyntax(scene);
    // The first client call deletes the file.
    WriteClient(scene, "if [ -f '" + scene.Path("hook") + "' ]; then rm -f \"$(cat '" + scene.Path("hook") +
                           "')\" '" + scene.Path("hook") + "'; fi\n");
    WriteFile(scene.Path("hook"), scene.Work() + "/" + c.vanishing);
    WriteFile(scene.Near("a"), "a near");
    WriteFile(scene.Cryptomen("a"), Pending(true, false, kPush));
    WriteFile(scene.Near("b"), "b new");
    WriteFile(scene.Clouded("b"), "b old");
    WriteFile(scene.Cryptomen("b"), Pending(true, true, kPush));

    Ended ended = RunBinary({scene.Path("syntax.json"), scene.Work(), "--on-error-skip"});

    EXPECT_EQ(ended.out, scene.Expand("Push 2. Pull 0. Uncloud 0. Annihilate 0.\n"
                                      "\n\"a\": pushing...\nRemoving old (if any)...\n> $B/cloud-client rm a\n"
                                      "Old not found.\nUploading new...\n> $B/cloud-client put $W/a\n"
                                      "Pushed 1 / 2. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n" +
                                      c.lines));
    EXPECT_EQ(ended.exitStatus, c.wantExit);
    EXPECT_EQ(ReadFile(scene.Clouded("b")), "b old");
    EXPECT_EQ(ReadFile(scene.Clouded("a")), "a near");

    WriteFile(scene.Near("b"), "b new");
    WriteFile(scene.Cryptomen("b"), Pending(true, true, kPush));
    Ended again = RunBinary({scene.Path("syntax.json"), scene.Work(), "--on-error-skip"});

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Clouded("b")), "b new");
    EXPECT_EQ(ReadFile(scene.Cryptomen("b")), Done(kPush));
  }
}

// The mounted directory is the harbour: every action that would
// remove or overwrite a file by its own path is refused, and nothing
// changes. Given the real mounted directory, a rerun completes.
TEST(MountIsHarbour, EveryActionRefusedAndNothingChanges) {
  Scene scene;
  WriteFile(scene.Near("w"), "w near");
  WriteFile(scene.Cryptomen("w"), Pending(true, true, kAnnihilate));
  WriteFile(scene.Near("x"), "x near");
  WriteFile(scene.Cryptomen("x"), Pending(true, true, kUncloud));
  WriteFile(scene.Near("y"), "y near");
  WriteFile(scene.Cryptomen("y"), Pending(true, true, kPush));
  WriteFile(scene.Near("z"), "z near");
  WriteFile(scene.Cryptomen("z"), Pending(true, true, kPull));
  const Tree before = StateOf(scene);

  Ended same = RunBinary({scene.Work(), scene.Work(), "--on-error-skip"});

  EXPECT_EQ(same.out, scene.Expand("Push 1. Pull 1. Uncloud 1. Annihilate 1.\n"
                                   "\n\"w\": annihilating...\nRemoving \"w\" from mounted dir...\n"
                                   "Error: remove $W/w: same file as $W/w\n"
                                   "\n\"x\": unclouding...\nRemoving \"x\" from mounted dir...\n"
                                   "Error: remove $W/x: same file as $W/x\n"
                                   "\n\"y\": pushing...\nCopying \"y\" to mounted dir...\n"
                                   "Error: copy $W/y to $W/y: same file\n"
                                   "\n\"z\": pulling...\nCopying \"z\" from mounted dir...\n"
                                   "Error: copy $W/z to $W/z: same file\n"));
  EXPECT_EQ(same.exitStatus, 0);
  EXPECT_EQ(StateOf(scene), before);

  WriteFile(scene.Mounted("w"), "w far");
  WriteFile(scene.Mounted("x"), "x far");
  WriteFile(scene.Mounted("z"), "z far");
  Ended again = RunBinary(Args(scene, true));

  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(StateOf(scene), (Tree{{"work/w", "w near"},
                                  {"work/x", "x near"},
                                  {"work/.x", Done(kUncloud)},
                                  {"work/y", "y near"},
                                  {"work/.y", Done(kPush)},
                                  {"work/z", "z far"},
                                  {"work/.z", Done(kPull)},
                                  {"mount/y", "y near"},
                                  {"mount/z", "z far"}}));
}

// A client that dies by a signal, one that cannot be started, and a
// download whose object is missing (once, the pull lost the near copy):
// the action fails with the runner's line, the record and both copies stay,
// and with the client mended a rerun completes.
TEST(BrokenClients, TheActionFailsAndNothingIsLost) {
  struct Case {
    const char* label;
    uint8_t action;
    bool cloudCopy;        // whether the cloud holds the far copy
    std::string breakage;  // first lines of the client, or "not executable"
    std::string lines;
  };
  const Case cases[] = {
      {"killed by a signal", kPull, true, "kill -9 $$\n",
       "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W\n"
       "Error: run $B/cloud-client: killed by signal 9 (Killed)\n"},
      {"not executable", kPush, true, "not executable",
       "Removing old (if any)...\n> $B/cloud-client rm f\nOld not found.\nUploading new...\n"
       "> $B/cloud-client put $W/f\nError: start $B/cloud-client: Permission denied\n"},
      {"object missing", kPull, false, "",
       "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W\n"
       "Error: run $B/cloud-client: exit status 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scene scene;
    WriteSyntax(scene);
    if (c.breakage == "not executable") {
      WriteClient(scene, "");
      ASSERT_EQ(::chmod(scene.App("cloud-client").c_str(), 0644), 0);
    } else {
      WriteClient(scene, c.breakage);
    }
    const std::string before = Pending(true, true, c.action);
    WriteFile(scene.Cryptomen("f"), before);
    WriteFile(scene.Near("f"), "near bytes");
    if (c.cloudCopy) WriteFile(scene.Clouded("f"), "far bytes");
    const Tree state = StateOf(scene);

    Ended broken = RunBinary(Args(scene, false));

    EXPECT_EQ(broken.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) + c.lines));
    EXPECT_EQ(broken.exitStatus, 0);
    EXPECT_EQ(StateOf(scene), state);

    WriteClient(scene, "");
    if (!c.cloudCopy) WriteFile(scene.Clouded("f"), "far bytes");
    Ended again = RunBinary(Args(scene, false));

    EXPECT_EQ(again.exitStatus, 0);
    const std::string moved = c.action == kPush ? "near bytes" : "far bytes";
    EXPECT_EQ(StateOf(scene),
              (Tree{{"work/f", moved}, {"work/.f", Done(c.action)}, {"cloud/f", moved}}));
  }
}

// A syntax file given as a pipe, or as a FIFO whose writer comes late, is
// read to its end; a value holding "\u0000" is refused with the
// two lines of a refusal.
TEST(SyntaxThroughPipes, ReadWholeOrRefused) {
  struct Case {
    const char* label;
    const char* script;  // $0 the binary, $1 the syntax file, $2 the FIFO, $3 the harbour
    bool nulInValue;
    std::string wantOut;
    int wantExit;
  };
  const std::string pushed = TotalsOne(kPush) + HeadingF(kPush) +
                             "Removing old (if any)...\n> $B/cloud-client rm f\nOld not found.\nUploading new...\n"
                             "> $B/cloud-client put $W/f\n" + ProgressOne(kPush);
  const Case cases[] = {
      {"pipe", "cat \"$1\" | \"$0\" /dev/stdin \"$3\"", false, pushed, 0},
      {"late FIFO writer", "(sleep 0.3; cat \"$1\" > \"$2\") & exec \"$0\" \"$2\" \"$3\"", false, pushed, 0},
      {"NUL in a value", "cat \"$1\" | \"$0\" /dev/stdin \"$3\"", true,
       "Error: cannot json-unmarshal file data\nCannot get cloud client syntax from \"/dev/stdin\"!\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scene scene;
    std::string syntax = faultutil::SyntaxFor(scene.App("cloud-client"));
    if (c.nulInValue) syntax.replace(syntax.find("<<FILEPATH>>"), 0, "\\u0000");
    WriteFile(scene.Path("syntax.json"), syntax);
    ASSERT_EQ(::mkfifo(scene.Path("syntax.fifo").c_str(), 0644), 0);
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Cryptomen("f"), Pending(true, false, kPush));

    Ended ended = faultutil::RunBounded({"/bin/sh", "-c", c.script, ZU_BINARY, scene.Path("syntax.json"),
                                         scene.Path("syntax.fifo"), scene.Work()},
                                        10);

    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.out, scene.Expand(c.wantOut));
    EXPECT_EQ(ended.exitStatus, c.wantExit);
    EXPECT_EQ(ReadFile(scene.Clouded("f")), c.wantExit == 0 ? "near bytes" : "<missing>");
  }
}

// The entry "..." in the harbour would be the record of "..": it is
// reported as a record that cannot be read, and the harbour's parent is
// never taken for a harbour file nor ".." handed to a client.
TEST(DotDotDot, ReportedAsAnUnreadableRecordAndNeverUsedAsAPath) {
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(ModeName(mounted));
    Scene scene;
    WriteSyntax(scene);
    // A well-formed record, which would uncloud ".." if it were used.
    WriteFile(scene.Work() + "/...", Pending(true, true, kUncloud));
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Cryptomen("f"), Pending(true, true, kUncloud));
    WriteFile(scene.Far(mounted, "f"), "far bytes");
    const Tree before = faultutil::TreeOf(scene.Path("."));

    Ended ended = RunBinary(Args(scene, mounted));

    EXPECT_EQ(ended.out,
              "Error: cannot read data from file\nError: cannot get cryptomen data from \"...\"\nBrisko sank!\n");
    EXPECT_EQ(ended.exitStatus, 1);
    EXPECT_EQ(scene.Log(), "");
    EXPECT_EQ(faultutil::TreeOf(scene.Path(".")), before);
  }
}

}  // namespace
