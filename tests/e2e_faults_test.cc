// The built binary under faults that it must survive without losing a file:
// killed inside the record's write-back and between a far removal and the
// write-back (strace), stopped by SIGTERM while a client runs, short of
// space, over the file size limit, given FIFOs, devices, sockets and
// dangling links, a record or harbour file vanishing between the passes, a
// mounted directory that is the harbour or a view of it, a mount that is
// down, a harbour without create rights, broken clients, syntax files given
// as pipes and the harbour entry "...". Each fault is followed by a run
// without it, which must complete. A fault this machine cannot make is
// skipped with its reason.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "action_fixture.h"
#include "e2e_program.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using actionfixture::kPush;
using actionfixture::kPull;
using actionfixture::kUncloud;
using actionfixture::kAnnihilate;
using actionfixture::Scene;
using faultutil::Tree;
using testutil::Ended;
using testutil::RunProgram;
using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;


using actionfixture::SampleImage;

// The record of SampleImage(true, true, action) once the action is done.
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

// The program's arguments for the scene in either mode, under
// --on-error-skip.
std::vector<std::string> Args(const Scene& scene, bool mounted) {
  return {mounted ? scene.Mount() : scene.Path("syntax.json"), scene.Work(), "--on-error-skip"};
}

std::string ModeName(bool mounted) { return mounted ? "mounted" : "client"; }

// The scene's syntax file, naming its cloud-client for all three operations.
void WriteSyntax(const Scene& scene) { (void)scene.WriteSyntaxFile(scene.App("cloud-client")); }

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

// The binary and its clients run under strace, which acts on the named
// system calls that touch path.
Ended RunUnderStrace(const std::string& path, const std::string& calls, const std::string& inject,
                     const std::vector<std::string>& args) {
  std::vector<std::string> program{ZU_BINARY};
  program.insert(program.end(), args.begin(), args.end());
  return testutil::RunBounded(
      faultutil::UnderStrace(calls, {"inject=" + calls + ":" + inject}, program, path, faultutil::Traced::WithClients));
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
  return testutil::RunBounded(argv);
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
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (bool mounted : {true, false}) {
    for (uint8_t action : {kPush, kPull, kUncloud}) {
      if (!mounted && action == kUncloud) continue;
      for (const char* inject : {"signal=KILL", "error=ENOSPC"}) {
        SCOPED_TRACE(ModeName(mounted) + " " + ActionName(action) + ", " + inject);
        Scene scene;
        WriteSyntax(scene);
        const std::string before = SampleImage(true, true, action);
        WriteFile(scene.Cryptomen("f"), before);
        WriteFile(scene.Near("f"), "near bytes");
        WriteFile(scene.Far(mounted, "f"), "far bytes");
        // The cloud holds more than this file: a far copy found gone by the
        // rerun is one removed, not a mount that is down.
        WriteFile(scene.Far(mounted, "g"), "another far copy");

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

        Ended again = RunProgram(Args(scene, mounted));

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
// the far copy already gone (mounted-directory mode) in a mounted directory
// that holds other far copies.
TEST(WriteBack, KilledBetweenTheFarRemovalAndTheRecordCompletesOnTheNextRun) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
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
    const std::string before = SampleImage(true, true, c.action);
    WriteFile(scene.Cryptomen("f"), before);
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Mounted("f"), "far bytes");
    WriteFile(scene.Mounted("g"), "another far copy");

    Ended hit = RunUnderStrace(scene.Cryptomen("f"), c.calls, c.inject, Args(scene, true));

    EXPECT_EQ(hit.signal, SIGKILL) << hit.out;
    EXPECT_FALSE(Exists(scene.Mounted("f")));
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);

    Ended again = RunProgram(Args(scene, true));

    EXPECT_EQ(again.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) +
                                      "Removing \"f\" from mounted dir...\nDone.\n" + ProgressOne(c.action)));
    EXPECT_EQ(again.exitStatus, 0);
    Tree wantHarbour = c.action == kUncloud ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}
                                            : Tree{{"work/f", "near bytes"}};
    wantHarbour["mount/g"] = "another far copy";
    EXPECT_EQ(StateOf(scene), wantHarbour);
  }
}

// In client-command mode an uncloud killed between the remove command and
// the write-back completes on the next run when the remove command, like
// "rm -f" or "aws s3 rm", succeeds on an object that is already gone. (With
// a client that fails there, every later run fails the same way: the
// program judges a client by its exit status alone.)
TEST(WriteBack, ClientUncloudKilledBeforeTheWriteBackCompletesWithAForgivingRemove) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Scene scene;
  WriteSyntax(scene);
  WriteClient(scene, "[ \"$1\" = rm ] && exec rm -f '" + scene.Cloud() + "'/\"$2\"\n");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kUncloud));
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");

  Ended hit = RunUnderStrace(scene.Cryptomen("f"), "write,pwrite64", "signal=KILL", Args(scene, false));
  ASSERT_EQ(hit.signal, SIGKILL) << hit.out;
  ASSERT_FALSE(Exists(scene.Clouded("f")));
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), SampleImage(true, true, kUncloud));
  Ended again = RunProgram(Args(scene, false));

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
  const std::string before = SampleImage(true, true, kUncloud);
  WriteFile(scene.Cryptomen("f"), before);
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");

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
  Ended again = RunProgram(Args(scene, false));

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
  const std::string before = SampleImage(true, false, kPush);
  WriteFile(scene.Cryptomen("f"), before);
  WriteFile(scene.Near("f"), big);

  Ended full = RunProgram(Args(scene, true));

  EXPECT_EQ(full.out, scene.Expand(TotalsOne(kPush) + HeadingF(kPush) +
                                   "Copying \"f\" to mounted dir...\n"
                                   "Error: write $M/f: No space left on device\n"));
  EXPECT_EQ(full.exitStatus, 0);
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
  EXPECT_EQ(ReadFile(scene.Near("f")), big);

  tmpfs.Resize(1024);
  Ended again = RunProgram(Args(scene, true));

  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(StateOf(scene), (Tree{{"work/f", big}, {"work/.f", Done(kPush)}, {"mount/f", big}}));
}

// A pull that runs out of space in the harbour fails; the record and the
// far copy stay, and once there is room a rerun completes. (A mounted-mode
// pull writes over the old near copy in place, so what it leaves there is
// part of the new one.) A client-mode pull keeps the old near copy under its
// side name, since the client's partial file stands at the near path and
// nothing there is ever replaced; the error says where, and the rerun leaves
// it there.
TEST(NoSpace, PullIntoAFullHarbour) {
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(ModeName(mounted));
    Scene scene;
    WriteSyntax(scene);
    faultutil::Tmpfs tmpfs(scene.Work(), 64);
    if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
    const std::string big = Bytes(200 * 1024);
    const std::string before = SampleImage(true, true, kPull);
    WriteFile(scene.Cryptomen("f"), before);
    WriteFile(scene.Near("f"), "old near bytes");
    WriteFile(scene.Far(mounted, "f"), big);

    Ended full = RunProgram(Args(scene, mounted));

    const std::string lines = mounted ? "Copying \"f\" from mounted dir...\n"
                                        "Error: write $W/f: No space left on device\n"
                                      : "Removing old (if any)...\nDownloading new...\n"
                                        "> $B/cloud-client get f $W\n"
                                        "Error: run $B/cloud-client: exit status 1; the old copy is kept as "
                                        "$W/f.pull-aside: something stands at $W/f\n";
    EXPECT_EQ(full.out, scene.Expand(TotalsOne(kPull) + HeadingF(kPull) + lines));
    EXPECT_EQ(full.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
    EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), big);
    const std::string kept = mounted ? "<missing>" : "old near bytes";
    if (!mounted) {
      EXPECT_EQ(big.rfind(ReadFile(scene.Near("f")), 0), 0u) << "not the start of the new copy";
    }
    EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), kept);

    tmpfs.Resize(1024);
    Ended again = RunProgram(Args(scene, mounted));

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Near("f")), big);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPull));
    EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), big);
    EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), kept);
    EXPECT_FALSE(Exists(scene.Near("f.pull-aside.1")));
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
    bool keptAside;     // the old near copy is kept under its side name
  };
  const std::string big = Bytes(100 * 1024);
  const Case cases[] = {
      {"push", true, kPush, 8, "Copying \"f\" to mounted dir...\nError: write $M/f: File too large\n", true, false},
      {"pull", true, kPull, 8, "Copying \"f\" from mounted dir...\nError: write $W/f: File too large\n", false,
       false},
      // The client's partial file stands at the near path: the old copy
      // stays aside, never put back over it.
      {"client pull", false, kPull, 8,
       "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W\n"
       "Error: run $B/cloud-client: exit status 1; the old copy is kept as $W/f.pull-aside: something stands at $W/f\n",
       false, true},
      {"uncloud with no room for the record", true, kUncloud, 0,
       "Removing \"f\" from mounted dir...\nDone.\nError: cannot write cryptomen\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scene scene;
    WriteSyntax(scene);
    const std::string before = SampleImage(true, true, c.action);
    WriteFile(scene.Cryptomen("f"), before);
    // Both copies are too large; the client-mode pull's old near copy is
    // whole, and is kept.
    WriteFile(scene.Near("f"), big);
    WriteFile(scene.Far(c.mounted, "f"), c.action == kPull ? Bytes(120 * 1024) : big);
    // The cloud holds more than this file: the rerun's uncloud finds its far
    // copy removed, not a mount that is down.
    WriteFile(scene.Far(c.mounted, "g"), "another far copy");

    Ended limited = RunWithFileLimit(c.blocks, Args(scene, c.mounted));

    EXPECT_EQ(limited.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) + c.lines));
    EXPECT_EQ(limited.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
    if (c.nearKept) {
      EXPECT_EQ(ReadFile(scene.Near("f")), big);
    } else {
      EXPECT_EQ(Bytes(120 * 1024).rfind(ReadFile(scene.Near("f")), 0), 0u) << "not the start of the new copy";
    }
    // The far copy a pull reads stays whole; the one a push writes is
    // written over, and the one an uncloud removes is gone.
    if (c.action == kPull) {
      EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), Bytes(120 * 1024));
    } else if (c.action == kUncloud) {
      EXPECT_FALSE(Exists(scene.Far(c.mounted, "f")));
    }
    const std::string aside = c.keptAside ? big : "<missing>";
    EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), aside);

    Ended again = RunProgram(Args(scene, c.mounted));

    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(c.action));
    EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), aside);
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
    // Whatever is at the near path gives way to the download: it is moved
    // aside and, once the download is in, removed.
    cases.push_back({Place::Near, kind, false, kPull,
                     "Removing old (if any)...\nDownloading new...\n"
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
        {Place::Record, recordPath, SampleImage(true, true, c.action)}};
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

    Ended ended = testutil::RunBounded(argv, 10);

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
    Ended again = RunProgram(Args(scene, c.mounted));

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
    WriteFile(scene.Cryptomen("a"), SampleImage(true, false, kPush));
    WriteFile(scene.Near("b"), "b new");
    WriteFile(scene.Clouded("b"), "b old");
    WriteFile(scene.Cryptomen("b"), SampleImage(true, true, kPush));

    Ended ended = RunProgram({scene.Path("syntax.json"), scene.Work(), "--on-error-skip"});

    EXPECT_EQ(ended.out, scene.Expand("Push 2. Pull 0. Uncloud 0. Annihilate 0.\n"
                                      "\n\"a\": pushing...\nRemoving old (if any)...\n> $B/cloud-client rm a\n"
                                      "Old not found.\nUploading new...\n> $B/cloud-client put $W/a\n"
                                      "Pushed 1 / 2. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n" +
                                      c.lines));
    EXPECT_EQ(ended.exitStatus, c.wantExit);
    EXPECT_EQ(ReadFile(scene.Clouded("b")), "b old");
    EXPECT_EQ(ReadFile(scene.Clouded("a")), "a near");

    WriteFile(scene.Near("b"), "b new");
    WriteFile(scene.Cryptomen("b"), SampleImage(true, true, kPush));
    Ended again = RunProgram({scene.Path("syntax.json"), scene.Work(), "--on-error-skip"});

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Clouded("b")), "b new");
    EXPECT_EQ(ReadFile(scene.Cryptomen("b")), Done(kPush));
  }
}

// The mounted directory is the harbour, by its own path, through a link or
// through a bind mount: the run stops before any action, and nothing
// changes (each action used to be refused in turn, once a probe file had
// been made in the harbour). Given the real mounted directory, a rerun
// completes.
TEST(MountIsHarbour, TheRunStopsBeforeAnyActionAndNothingChanges) {
  enum class Way { SamePath, Link, Bind };
  for (Way way : {Way::SamePath, Way::Link, Way::Bind}) {
    static const char* const kWays[] = {"the same path", "a link", "a bind mount"};
    SCOPED_TRACE(kWays[static_cast<int>(way)]);
    Scene scene;
    WriteFile(scene.Near("w"), "w near");
    WriteFile(scene.Cryptomen("w"), SampleImage(true, true, kAnnihilate));
    WriteFile(scene.Near("x"), "x near");
    WriteFile(scene.Cryptomen("x"), SampleImage(true, true, kUncloud));
    WriteFile(scene.Near("y"), "y near");
    WriteFile(scene.Cryptomen("y"), SampleImage(true, true, kPush));
    WriteFile(scene.Near("z"), "z near");
    WriteFile(scene.Cryptomen("z"), SampleImage(true, true, kPull));
    const Tree before = StateOf(scene);
    std::string view = scene.Work();
    std::optional<faultutil::BindMount> bound;
    if (way == Way::Link) {
      view = scene.Path("link");
      ASSERT_EQ(::symlink(scene.Work().c_str(), view.c_str()), 0);
    } else if (way == Way::Bind) {
      view = scene.Path("bound");
      testutil::MakeDir(view);
      bound.emplace(scene.Work(), view);
      if (!bound->Failure().empty()) GTEST_SKIP() << bound->Failure();
    }

    Ended same = RunProgram({view, scene.Work(), "--on-error-skip"});

    EXPECT_EQ(same.out, scene.Expand("Push 1. Pull 1. Uncloud 1. Annihilate 1.\n"
                                     "Error: mounted dir " + view + " shows harbour dir $W: same directory\n"
                                     "Brisko sank!\n"));
    EXPECT_EQ(same.exitStatus, 1);
    EXPECT_EQ(StateOf(scene), before);
    bound.reset();

    WriteFile(scene.Mounted("w"), "w far");
    WriteFile(scene.Mounted("x"), "x far");
    WriteFile(scene.Mounted("z"), "z far");
    Ended again = RunProgram(Args(scene, true));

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
    const std::string before = SampleImage(true, true, c.action);
    WriteFile(scene.Cryptomen("f"), before);
    WriteFile(scene.Near("f"), "near bytes");
    if (c.cloudCopy) WriteFile(scene.Clouded("f"), "far bytes");
    const Tree state = StateOf(scene);

    Ended broken = RunProgram(Args(scene, false));

    EXPECT_EQ(broken.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) + c.lines));
    EXPECT_EQ(broken.exitStatus, 0);
    EXPECT_EQ(StateOf(scene), state);

    WriteClient(scene, "");
    if (!c.cloudCopy) WriteFile(scene.Clouded("f"), "far bytes");
    Ended again = RunProgram(Args(scene, false));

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
    std::string syntax = ReadFile(scene.WriteSyntaxFile(scene.App("cloud-client")));
    if (c.nulInValue) syntax.replace(syntax.find("<<FILEPATH>>"), 0, "\\u0000");
    WriteFile(scene.Path("syntax.json"), syntax);
    ASSERT_EQ(::mkfifo(scene.Path("syntax.fifo").c_str(), 0644), 0);
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Cryptomen("f"), SampleImage(true, false, kPush));

    Ended ended = testutil::RunBounded({"/bin/sh", "-c", c.script, ZU_BINARY, scene.Path("syntax.json"),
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
    WriteFile(scene.Work() + "/...", SampleImage(true, true, kUncloud));
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kUncloud));
    WriteFile(scene.Far(mounted, "f"), "far bytes");
    const Tree before = faultutil::TreeOf(scene.Path("."));

    Ended ended = RunProgram(Args(scene, mounted));

    EXPECT_EQ(ended.out,
              "Error: cannot read data from file\nError: cannot get cryptomen data from \"...\"\nBrisko sank!\n");
    EXPECT_EQ(ended.exitStatus, 1);
    EXPECT_EQ(scene.Log(), "");
    EXPECT_EQ(faultutil::TreeOf(scene.Path(".")), before);
  }
}

}  // namespace

namespace {

// The lines of a run with the one pending pull of file "f" in client mode,
// up to the echo line of the download.
std::string ClientPullLines(bool oldFound) {
  return TotalsOne(kPull) + HeadingF(kPull) + "Removing old (if any)...\n" + (oldFound ? "" : "Old not found.\n") +
         "Downloading new...\n> $B/cloud-client get f $W\n";
}

// A client-mode pull of "f" with an unrelated file at the side name it
// would like: the unrelated file is neither removed after a good download
// nor put in the near copy's place after a failed one (once, it was both).
TEST(SideCopy, AnUnrelatedFileAtTheSideNameIsNeverTouched) {
  for (bool downloadFails : {false, true}) {
    SCOPED_TRACE(downloadFails ? "download fails" : "download succeeds");
    Scene scene;
    WriteSyntax(scene);
    WriteClient(scene, downloadFails ? "[ \"$1\" = get ] && exit 3\n" : "");
    WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPull));
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Near("f.pull-aside"), "someone else's");
    WriteFile(scene.Clouded("f"), "far bytes");

    Ended ended = RunProgram(Args(scene, false));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) +
                                      (downloadFails ? "Error: run $B/cloud-client: exit status 3\n"
                                                     : ProgressOne(kPull))));
    EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), "someone else's");
    EXPECT_EQ(ReadFile(scene.Near("f")), downloadFails ? "near bytes" : "far bytes");
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), downloadFails ? SampleImage(true, true, kPull) : Done(kPull));
    EXPECT_FALSE(Exists(scene.Near("f.pull-aside.1")));
  }
}

// A sibling harbour file "f.pull-aside", with its record, never blocks the
// pull of "f" (once, every attempt failed, for ever under the default
// policy), and after the sibling is annihilated its kept near copy stays.
TEST(SideCopy, ASiblingHarbourFileNeverBlocksThePull) {
  Scene scene;
  WriteSyntax(scene);
  WriteClient(scene, "");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPull));
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");
  WriteFile(scene.Cryptomen("f.pull-aside"), SampleImage(true, false, kAnnihilate));
  WriteFile(scene.Near("f.pull-aside"), "the sibling");

  // The default policy retries a failure at once and without end: the time
  // limit catches a pull that cannot succeed.
  Ended ended = RunProgram({scene.Path("syntax.json"), scene.Work()}, "", 10);

  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
  EXPECT_EQ(ReadFile(scene.Near("f")), "far bytes");
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPull));
  EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), "the sibling");
  EXPECT_FALSE(Exists(scene.Cryptomen("f.pull-aside")));

  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPull));
  Ended again = RunProgram(Args(scene, false));
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), "the sibling");
}

// A stray side copy, left when a run was stopped during a download, holds
// an old copy. A later pull whose download fails keeps the newer near copy
// (once, the stray was renamed over it) and leaves the stray as it is.
TEST(SideCopy, AStrayIsNeverRestoredOverANewerCopy) {
  Scene scene;
  WriteSyntax(scene);
  WriteClient(scene, "[ \"$1\" = get ] && exit 3\n");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPull));
  WriteFile(scene.Near("f"), "the newer edit");
  WriteFile(scene.Near("f.pull-aside"), "stale");
  WriteFile(scene.Clouded("f"), "far bytes");

  Ended ended = RunProgram(Args(scene, false));

  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + "Error: run $B/cloud-client: exit status 3\n"));
  EXPECT_EQ(ReadFile(scene.Near("f")), "the newer edit");
  EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), "stale");
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), SampleImage(true, true, kPull));
}

// Names of 245 to 255 bytes get a side copy too (once, the rename failed
// silently and the run said "Old not found."), so a client that will not
// write over a file (wget -nc, rsync --ignore-existing) finds the near path
// clear and really downloads; a failed download that leaves a partial file
// there keeps the old copy under its side name.
TEST(SideCopy, LongNamesGetOneAndANoClobberClientStillDownloads) {
  for (bool downloadFails : {false, true}) {
    for (size_t length : {size_t{245}, size_t{255}}) {
      SCOPED_TRACE(std::to_string(length) + (downloadFails ? " bytes, download fails" : " bytes"));
      Scene scene;
      WriteSyntax(scene);
      // Downloads only where nothing stands, and exits 0 either way.
      WriteClient(scene, downloadFails ? "[ \"$1\" = get ] && { printf partial > \"$3/$2\"; exit 3; }\n"
                                       : "[ \"$1\" = get ] && [ -e \"$3/$2\" ] && exit 0\n");
      const std::string name(length - 1, 'n');  // the record's name has the dot
      WriteFile(scene.Cryptomen(name), SampleImage(true, true, kPull));
      WriteFile(scene.Near(name), "near bytes");
      WriteFile(scene.Clouded(name), "far bytes");

      Ended ended = RunProgram(Args(scene, false));

      EXPECT_EQ(ended.exitStatus, 0);
      EXPECT_EQ(ended.out.find("Old not found."), std::string::npos) << ended.out;
      EXPECT_EQ(ReadFile(scene.Near(name)), downloadFails ? "partial" : "far bytes");
      EXPECT_EQ(ReadFile(scene.Near(std::string(243, 'n') + ".pull-aside")),
                downloadFails ? "near bytes" : "<missing>");
      EXPECT_EQ(faultutil::TreeOf(scene.Work()).size(), downloadFails ? 3u : 2u);
    }
  }
}

// A copy whose source ends early (sshfs reports a lost connection as the
// end of the file) or whose source fails to close (where sshfs reports the
// error) fails, writes no record, and a rerun completes. Made with strace:
// the kernel copies give up, and the third read of the far copy says its
// end has come; or the far copy's close fails.
TEST(ShortCopy, AnEarlyEndOrAFailingSourceCloseFailsThePull) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  const std::string size = std::to_string(1 << 20);
  struct Case {
    const char* what;
    std::vector<std::string> injections;
    std::string error;
  };
  const Case cases[] = {
      // Two reads of 128 KiB come through first.
      {"early end",
       {"inject=copy_file_range,sendfile:retval=0", "inject=read:retval=0:when=3+"},
       "read $M/f: ended after 262144 of " + size + " bytes"},
      {"source close fails", {"inject=close:error=EIO"}, "close $M/f: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    const std::string far = Bytes(1 << 20);
    WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPull));
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Mounted("f"), far);
    std::vector<std::string> program{ZU_BINARY};
    for (const std::string& arg : Args(scene, true)) program.push_back(arg);

    Ended hit = testutil::RunBounded(
        faultutil::UnderStrace("copy_file_range,sendfile,read,close", c.injections, program, scene.Mounted("f")));

    EXPECT_EQ(hit.out, scene.Expand(TotalsOne(kPull) + HeadingF(kPull) + "Copying \"f\" from mounted dir...\n" +
                                    "Error: " + c.error + "\n"));
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), SampleImage(true, true, kPull));

    Ended again = RunProgram(Args(scene, true));
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Near("f")), far);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPull));
  }
}

// The same-file guard refuses when it cannot look: the harbour as the
// mounted directory, or a far copy that is a link to the near copy, with
// every stat of the far copy failing (EIO). Once, push emptied its own
// source and uncloud removed the near copy.
TEST(SameFileGuard, RefusesWhenItsStatFails) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (bool linked : {false, true}) {
    for (uint8_t action : {kPush, kPull, kUncloud, kAnnihilate}) {
      SCOPED_TRACE(std::string(linked ? "far copy a link to the near copy, " : "harbour as mounted dir, ") +
                   ActionName(action));
      Scene scene;
      WriteFile(scene.Near("f"), "the only copy");
      WriteFile(scene.Cryptomen("f"), SampleImage(true, true, action));
      const std::string mount = linked ? scene.Mount() : scene.Work();
      if (linked) {
        ASSERT_EQ(::symlink(scene.Near("f").c_str(), scene.Mounted("f").c_str()), 0);
      }
      const Tree before = StateOf(scene);

      Ended hit = RunUnderStrace(mount + "/f", "newfstatat,statx,stat,lstat", "error=EIO",
                                 {mount, scene.Work(), "--on-error-skip"});

      // The harbour as the mounted directory stops the run.
      EXPECT_EQ(hit.exitStatus, linked ? 0 : 1);
      EXPECT_NE(hit.out.find("Error: "), std::string::npos) << hit.out;
      EXPECT_EQ(StateOf(scene), before) << hit.out;
    }
  }
}

// Unmounts a FUSE file system when it goes.
class FuseMount {
 public:
  explicit FuseMount(std::string path) : path_(std::move(path)) {}
  ~FuseMount() {
    const std::string fusermount = testutil::FindOnPath("fusermount");
    if (fusermount.empty() || testutil::RunBounded({fusermount, "-u", path_}).exitStatus != 0) {
      (void)testutil::RunBounded({"/bin/umount", "-l", path_});
    }
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

 private:
  std::string path_;
};

// A FUSE view of the harbour (bindfs) as the mounted directory: device
// numbers differ, so only what it shows can tell. The run stops before any
// action and nothing changes (once, all four reported success, and push and
// pull left the near copy empty).
TEST(SameFileGuard, AFuseViewOfTheHarbourIsRefused) {
  const std::string bindfs = testutil::FindOnPath("bindfs");
  if (bindfs.empty()) GTEST_SKIP() << "bindfs is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  Scene scene;
  Ended mounted = testutil::RunBounded({bindfs, "--no-allow-other", scene.Work(), scene.Mount()});
  if (mounted.exitStatus != 0) GTEST_SKIP() << "bindfs cannot mount here: " << mounted.err;
  FuseMount unmount(scene.Mount());
  const char* const names[] = {"", "p", "l", "u", "a"};
  for (uint8_t action : {kPush, kPull, kUncloud, kAnnihilate}) {
    WriteFile(scene.Near(names[action]), std::string("the only copy of ") + names[action]);
    WriteFile(scene.Cryptomen(names[action]), SampleImage(true, true, action));
  }
  const Tree before = faultutil::TreeOf(scene.Work());
  ASSERT_EQ(ReadFile(scene.Mounted("p")), "the only copy of p");

  Ended ended = RunProgram(Args(scene, true));

  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.out, scene.Expand("Push 1. Pull 1. Uncloud 1. Annihilate 1.\n"
                                    "Error: mounted dir $M shows harbour dir $W: same directory\n"
                                    "Brisko sank!\n"));
  EXPECT_EQ(faultutil::Differences(faultutil::TreeOf(scene.Work()), before), "");
}

// Started with SIGCHLD ignored, as some supervisors start programs, the
// program still waits for its clients (once, every client-mode action
// failed with "No child processes" after the client had done its work).
TEST(IgnoredChildSignal, ClientsAreStillWaitedFor) {
  Scene scene;
  WriteSyntax(scene);
  WriteClient(scene, "");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPush));
  WriteFile(scene.Near("f"), "near bytes");
  // perl, which Debian always has, ignores the signal as it is asked; the
  // shells keep SIGCHLD for themselves.
  std::vector<std::string> argv{"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", ZU_BINARY};
  for (const std::string& arg : Args(scene, false)) argv.push_back(arg);

  Ended ended = testutil::RunBounded(argv);

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
  EXPECT_EQ(ReadFile(scene.Clouded("f")), "near bytes");
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPush));
}

// An annihilate whose record is already gone when it comes to remove it
// (Velkora, or a second run, took it) is done, not an error repeated for
// ever under the default policy. The remove client takes the record away.
TEST(Annihilate, ARecordAlreadyGoneCountsAsRemoved) {
  Scene scene;
  WriteSyntax(scene);
  WriteClient(scene, "rm -f '" + scene.Cryptomen("f") + "'\n");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kAnnihilate));
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");

  Ended ended = RunProgram({scene.Path("syntax.json"), scene.Work()}, "", 10);

  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(TotalsOne(kAnnihilate) + HeadingF(kAnnihilate) + "> $B/cloud-client rm f\n" +
                                    ProgressOne(kAnnihilate)));
  EXPECT_EQ(faultutil::TreeOf(scene.Work()), (Tree{{"f", "near bytes"}}));
}

// An upload template written as rclone and aws users write a destination,
// "remote:bucket/<<FILENAME>>", would put every file into one object named
// "<<FILENAME>>" (once, every push said done and all but the last file were
// lost in the cloud): the file is refused before anything runs.
TEST(SyntaxFile, AnUnreplacedPlaceholderIsRefusedBeforeAnythingRuns) {
  Scene scene;
  WriteFile(scene.Path("syntax.json"), "{\"AppName\": \"" + scene.App("cloud-client") +
                                           "\", \"UploadCmd\": \"copyto <<FILEPATH>> remote:bucket/<<FILENAME>>\", "
                                           "\"DownloadCmd\": \"get <<FILENAME>> <<DIRPATH>>\", "
                                           "\"RemoveCmd\": \"rm <<FILENAME>>\"}");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPush));
  WriteFile(scene.Near("f"), "near bytes");
  const Tree before = StateOf(scene);

  Ended ended = RunProgram(Args(scene, false));

  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.out, "Error: placeholder <<FILENAME>> is not replaced in upload command-line!\n"
                       "Cannot get cloud client syntax from \"" + scene.Path("syntax.json") + "\"!\n");
  EXPECT_EQ(StateOf(scene), before);
  EXPECT_EQ(scene.Log(), "");
}

}  // namespace

namespace {

// Where the file system refuses RENAME_NOREPLACE (strace makes renameat2
// fail with EINVAL), the old copy goes aside by a link and an unlink; where
// it takes no links either, the old copy is removed as it always was, and
// the lines say so: no "Old not found.", since something stood there. A
// download that fails then leaves no copy, as the removal always did.
TEST(SideCopy, WithoutRenameNoReplaceByLinkElseTheOldRemoval) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> byLink{"inject=renameat2:error=EINVAL"};
  const std::vector<std::string> noLinks{"inject=renameat2:error=EINVAL", "inject=link,linkat:error=EPERM"};
  struct Case {
    const char* what;
    std::vector<std::string> injections;
    bool downloadFails;
    std::string wantNear;
  };
  const Case cases[] = {
      {"by link, download succeeds", byLink, false, "far bytes"},
      {"by link, download fails", byLink, true, "near bytes"},
      {"no links either, download succeeds", noLinks, false, "far bytes"},
      {"no links either, download fails", noLinks, true, "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    WriteSyntax(scene);
    WriteClient(scene, c.downloadFails ? "[ \"$1\" = get ] && exit 3\n" : "");
    WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPull));
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Clouded("f"), "far bytes");
    std::vector<std::string> program{ZU_BINARY};
    for (const std::string& arg : Args(scene, false)) program.push_back(arg);

    Ended ended = testutil::RunBounded(faultutil::UnderStrace("renameat2,link,linkat", c.injections, program));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) +
                                      (c.downloadFails ? "Error: run $B/cloud-client: exit status 3\n"
                                                       : ProgressOne(kPull))));
    EXPECT_EQ(ReadFile(scene.Near("f")), c.wantNear);
    EXPECT_EQ(faultutil::TreeOf(scene.Work()).size(), c.wantNear == "<missing>" ? 1u : 2u);
  }
}

// A far copy missing at its removal counts as removed only while the
// mounted directory shows that it is the cloud: a mount point (a tmpfs in
// a mount namespace of the test's own), or a directory with entries. Once
// the mount is down, the bare, empty directory beneath fails the uncloud
// and the annihilate with the file system's error, and the records stay
// (once, both said "Done.", the uncloud cleared IsFar, the annihilate
// removed the record, and the far copies were left in the cloud).
TEST(MountDown, AFarCopyAlreadyGoneCountsOnlyWhileTheMountIsUp) {
  enum class MountDir { Up, HoldsAnotherFarCopy, DownAfterUnmount };
  for (uint8_t action : {kUncloud, kAnnihilate}) {
    for (MountDir mountDir : {MountDir::Up, MountDir::HoldsAnotherFarCopy, MountDir::DownAfterUnmount}) {
      static const char* const kMountDirs[] = {"an empty mount", "a directory with another far copy",
                                               "a mount gone down"};
      SCOPED_TRACE(std::string(ActionName(action)) + ", " + kMountDirs[static_cast<int>(mountDir)]);
      Scene scene;
      WriteFile(scene.Cryptomen("f"), SampleImage(true, true, action));
      WriteFile(scene.Near("f"), "near bytes");
      std::optional<faultutil::Tmpfs> tmpfs;
      if (mountDir == MountDir::HoldsAnotherFarCopy) {
        WriteFile(scene.Mounted("g"), "another far copy");
      } else {
        tmpfs.emplace(scene.Mount(), 64);
        if (!tmpfs->Failure().empty()) GTEST_SKIP() << tmpfs->Failure();
      }
      if (mountDir == MountDir::DownAfterUnmount) {
        WriteFile(scene.Mounted("f"), "far bytes, in the cloud");
        tmpfs.reset();
        ASSERT_FALSE(Exists(scene.Mounted("f")));
      }
      const Tree before = StateOf(scene);

      Ended ended = RunProgram(Args(scene, true));

      EXPECT_EQ(ended.exitStatus, 0);
      Tree want = before;
      std::string lines = "Removing \"f\" from mounted dir...\n";
      if (mountDir == MountDir::DownAfterUnmount) {
        lines += "Error: remove $M/f: No such file or directory\n";
      } else {
        lines += "Done.\n" + ProgressOne(action);
        if (action == kUncloud) {
          want["work/.f"] = Done(kUncloud);
        } else {
          want.erase("work/.f");
        }
      }
      EXPECT_EQ(ended.out, scene.Expand(TotalsOne(action) + HeadingF(action) + lines));
      EXPECT_EQ(faultutil::Differences(StateOf(scene), want), "");
    }
  }
}

// A far copy that is a link, looping, dangling or leading to the near copy,
// is itself what uncloud and annihilate remove, and the near copy stays
// (once, the looping link failed every run with "Too many levels of
// symbolic links", and the link to the near copy was refused as the near
// copy itself).
TEST(SameFileGuard, AFarCopyThatIsALinkIsRemovedItself) {
  struct Case {
    const char* what;
    std::string (*target)(const Scene& scene);
  };
  const Case cases[] = {
      {"a looping link", [](const Scene& scene) { return scene.Mounted("f"); }},
      {"a dangling link", [](const Scene& scene) { return scene.Path("nowhere"); }},
      {"a link to the near copy", [](const Scene& scene) { return scene.Near("f"); }},
  };
  for (const Case& c : cases) {
    for (uint8_t action : {kUncloud, kAnnihilate}) {
      SCOPED_TRACE(std::string(c.what) + ", " + ActionName(action));
      Scene scene;
      WriteFile(scene.Cryptomen("f"), SampleImage(true, true, action));
      WriteFile(scene.Near("f"), "near bytes");
      ASSERT_EQ(::symlink(c.target(scene).c_str(), scene.Mounted("f").c_str()), 0);

      Ended ended = RunProgram(Args(scene, true));

      EXPECT_EQ(ended.exitStatus, 0);
      EXPECT_EQ(ended.out, scene.Expand(TotalsOne(action) + HeadingF(action) +
                                        "Removing \"f\" from mounted dir...\nDone.\n" + ProgressOne(action)));
      const Tree want = action == kUncloud ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}
                                           : Tree{{"work/f", "near bytes"}};
      EXPECT_EQ(faultutil::Differences(StateOf(scene), want), "");
    }
  }
}

// An rclone mount of the harbour (a local path as its remote) with its
// default directory cache is a view of the harbour that does not show a
// file made a moment ago: the harbour files here are written after the
// cache has listed the harbour. The run stops before any action and nothing
// changes (once, a probe file made in the harbour was not seen through the
// cache, and the actions went on through the view of their own files).
TEST(ViewCheck, AnRcloneViewOfTheHarbourIsCaughtThroughItsCache) {
  const std::string rclone = testutil::FindOnPath("rclone");
  if (rclone.empty()) GTEST_SKIP() << "rclone is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  Scene scene;
  const char* const names[] = {"", "p", "l", "u", "a"};
  for (uint8_t action : {kPush, kPull, kUncloud, kAnnihilate}) {
    WriteFile(scene.Cryptomen(names[action]), SampleImage(true, true, action));
  }
  // In the foreground, as a child of the test's own: it ends with the test.
  testutil::Child rcloneMount({rclone, "mount", ":local:" + scene.Work(), scene.Mount(), "--config", "/dev/null"});
  FuseMount unmount(scene.Mount());
  struct stat root;
  ASSERT_EQ(::stat(scene.Root().c_str(), &root), 0);
  auto isUp = [&scene, &root] {
    struct stat mount;
    return ::stat(scene.Mount().c_str(), &mount) == 0 && mount.st_dev != root.st_dev;
  };
  for (int wait = 0; wait < 100 && !isUp(); ++wait) ::usleep(100 * 1000);
  if (!isUp()) GTEST_SKIP() << "rclone cannot mount here: " << rcloneMount.Wait(5).err;
  // The cache lists the harbour now: its records, none of its files.
  ASSERT_EQ(faultutil::TreeOf(scene.Mount()).size(), 4u);
  for (uint8_t action : {kPush, kPull, kUncloud, kAnnihilate}) {
    WriteFile(scene.Near(names[action]), std::string("the only copy of ") + names[action]);
  }
  ASSERT_FALSE(Exists(scene.Mounted("p"))) << "the cache shows a file made after its listing";
  const Tree before = faultutil::TreeOf(scene.Work());

  Ended ended = RunProgram(Args(scene, true));

  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.out, scene.Expand("Push 1. Pull 1. Uncloud 1. Annihilate 1.\n"
                                    "Error: mounted dir $M shows harbour dir $W: same directory\n"
                                    "Brisko sank!\n"));
  EXPECT_EQ(faultutil::Differences(faultutil::TreeOf(scene.Work()), before), "");
}

// A harbour directory without write permission, its files and records
// writable, as a shared or managed directory may be: a user who cannot
// create a file in it (nobody, by setpriv) runs a mounted push, pull and
// uncloud to their end, and the run makes nothing in the harbour (once,
// each action failed at "create ...: Permission denied").
TEST(ViewCheck, AHarbourWithoutCreateRightsRunsMountedActions) {
  const std::string setpriv = testutil::FindOnPath("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand the files to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  Scene scene;
  WriteFile(scene.Cryptomen("p"), SampleImage(true, true, kPush));
  WriteFile(scene.Near("p"), "p near");
  WriteFile(scene.Cryptomen("l"), SampleImage(true, true, kPull));
  WriteFile(scene.Near("l"), "l near");
  WriteFile(scene.Mounted("l"), "l far");
  WriteFile(scene.Cryptomen("u"), SampleImage(true, true, kUncloud));
  WriteFile(scene.Near("u"), "u near");
  WriteFile(scene.Mounted("u"), "u far");
  // The binary where nobody can run it; the harbour stays root's, 0755.
  const std::string binary = scene.Path("Zurozoz-uvidur");
  ASSERT_TRUE(std::filesystem::copy_file(ZU_BINARY, binary));
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(scene.Root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(scene.Work().c_str(), 0755), 0);
  for (const std::string& path : {scene.Mount(), scene.Cryptomen("p"), scene.Near("p"), scene.Cryptomen("l"),
                                  scene.Near("l"), scene.Mounted("l"), scene.Cryptomen("u"), scene.Near("u"),
                                  scene.Mounted("u")}) {
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
  }
  const Ended cannotCreate = testutil::RunBounded(
      {setpriv, "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
       "--clear-groups", "/usr/bin/touch", scene.Near("new")});
  ASSERT_NE(cannotCreate.exitStatus, 0) << "nobody can create files in the harbour";

  Ended ended = testutil::RunBounded({setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                                      "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", binary,
                                      scene.Mount(), scene.Work(), "--on-error-halt"});

  EXPECT_EQ(ended.exitStatus, 0) << ended.out << ended.err;
  EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
  EXPECT_EQ(faultutil::Differences(StateOf(scene), Tree{{"work/p", "p near"},
                                                        {"work/.p", Done(kPush)},
                                                        {"work/l", "l far"},
                                                        {"work/.l", Done(kPull)},
                                                        {"work/u", "u near"},
                                                        {"work/.u", Done(kUncloud)},
                                                        {"mount/p", "p near"},
                                                        {"mount/l", "l far"}}),
            "");
}

}  // namespace

namespace {

// A client-mode pull of "f" under the skip policy: the record says pull,
// the near copy holds "near bytes" and the cloud "far bytes"; the client
// runs firstLines before its work. The harbour and the cloud as they stand.
Tree ClientPullScene(const Scene& scene, const std::string& firstLines = "") {
  WriteSyntax(scene);
  WriteClient(scene, firstLines);
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPull));
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");
  return StateOf(scene);
}

// The same scene once the pull is done.
Tree PulledState() {
  return {{"work/f", "far bytes"}, {"work/.f", Done(kPull)}, {"cloud/f", "far bytes"}};
}

// The program with the scene's client-mode arguments.
std::vector<std::string> ClientProgram(const Scene& scene, bool skip = true) {
  std::vector<std::string> program{ZU_BINARY, scene.Path("syntax.json"), scene.Work()};
  if (skip) program.push_back("--on-error-skip");
  return program;
}

// The new near copy of a client-mode pull reaches stable storage after the
// download client has exited and before the side copy is removed and the
// record written (strace -y names each descriptor's file).
TEST(ClientPullFlush, TheNearCopyIsFlushedAfterTheClientBeforeTheSideCopyGoesAndTheRecord) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Scene scene;
  (void)ClientPullScene(scene);
  const std::string trace = scene.Path("trace");
  std::vector<std::string> argv{testutil::FindOnPath("strace"), "-o", trace, "-qq", "-y", "-E",
                                "ASAN_OPTIONS=detect_leaks=0", "-e",
                                "trace=wait4,fdatasync,unlink,unlinkat,write,pwrite64"};
  for (const std::string& arg : ClientProgram(scene)) argv.push_back(arg);

  Ended ended = testutil::RunBounded(argv);

  ASSERT_EQ(ended.exitStatus, 0) << ended.out;
  EXPECT_EQ(StateOf(scene), PulledState());
  // The first line of each kind, in the order the calls were made.
  std::vector<std::string> lines;
  {
    std::string text = ReadFile(trace);
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
    }
  }
  auto firstLine = [&](const std::string& call, const std::string& holding) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(call + "(", 0) == 0 && lines[i].find(holding) != std::string::npos &&
          lines[i].find("= -1") == std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  const int clientEnded = firstLine("wait4", "");
  const int flushed = firstLine("fdatasync", "<" + scene.Near("f") + ">");
  const int sideRemoved = firstLine("unlink", scene.Near("f.pull-aside"));
  const int recordWritten = firstLine("write", "<" + scene.Cryptomen("f") + ">");
  EXPECT_GE(clientEnded, 0) << ReadFile(trace);
  EXPECT_GT(flushed, clientEnded) << ReadFile(trace);
  EXPECT_GT(sideRemoved, flushed) << ReadFile(trace);
  EXPECT_GT(recordWritten, flushed) << ReadFile(trace);
}

// A flush of the new near copy that fails (strace makes fdatasync fail with
// EIO) fails the pull: the download gives way to the old copy, which is
// back at the near path, and the record is untouched.
TEST(ClientPullFlush, AFailedFlushFailsThePullAndPutsTheOldCopyBack) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Scene scene;
  const Tree before = ClientPullScene(scene);

  Ended ended = testutil::RunBounded(
      faultutil::UnderStrace("fdatasync", {"inject=fdatasync:error=EIO"}, ClientProgram(scene)));

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + "Error: flush $W/f: Input/output error\n"));
  EXPECT_EQ(faultutil::Differences(StateOf(scene), before), "");
}

// The old copy goes back only where nothing stands at the near path: a
// version saved there while the download ran (here the client saves it,
// then fails) stays, the old copy stays under its side name, and the error
// says where (once, the old copy was renamed over the saved version).
TEST(SideCopy, ThePutBackNeverReplacesWhatStandsAtTheNearPath) {
  Scene scene;
  (void)ClientPullScene(scene, "[ \"$1\" = get ] && { echo saved > \"$3/$2\"; exit 3; }\n");

  Ended ended = RunProgram(Args(scene, false));

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) +
                                    "Error: run $B/cloud-client: exit status 3; the old copy is kept as "
                                    "$W/f.pull-aside: something stands at $W/f\n"));
  EXPECT_EQ(StateOf(scene), (Tree{{"work/f", "saved\n"},
                                  {"work/f.pull-aside", "near bytes"},
                                  {"work/.f", SampleImage(true, true, kPull)},
                                  {"cloud/f", "far bytes"}}));
}

// Under the retry policy a client that fails twice, leaving a partial file
// each time, makes one side copy in all: the later attempts remove what the
// near path holds instead of moving it aside, each download sees the one
// side copy, and the good one ends with it gone.
TEST(SideCopy, RetriesMakeOneSideCopyInAll) {
  Scene scene;
  const std::string count = scene.Path("count"), seen = scene.Path("seen");
  (void)ClientPullScene(scene, "n=$(cat '" + count + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + count +
                                   "'\nls -A \"$3\" | grep -v '^\\.f$' >> '" + seen +
                                   "'\n[ $n -le 2 ] && { echo partial $n > \"$3/$2\"; exit 3; }\n");

  Ended ended = testutil::RunBounded(ClientProgram(scene, false));

  EXPECT_EQ(ended.exitStatus, 0);
  const std::string failed = "Error: run $B/cloud-client: exit status 3; the old copy is kept as $W/f.pull-aside: "
                             "something stands at $W/f\n";
  const std::string again = HeadingF(kPull) + "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W\n";
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + failed + again + failed + again + ProgressOne(kPull)));
  EXPECT_EQ(ReadFile(seen), "f.pull-aside\nf.pull-aside\nf.pull-aside\n");
  EXPECT_EQ(StateOf(scene), PulledState());
}

// A side name too long for the file system (ENAMETOOLONG, as eCryptfs
// gives past 143 bytes) at any step, the look for its record included, means
// no side copy: the old copy is removed and the pull goes on.
TEST(SideCopy, ANameTooLongAtAnyStepMeansTheOldRemoval) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* step;
    const char* calls;
    const char* path;  // in the harbour
  };
  const Case cases[] = {
      {"the look for the side name's record", "lstat,newfstatat", ".f.pull-aside"},
      {"the move aside", "renameat2", "f.pull-aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Scene scene;
    (void)ClientPullScene(scene);

    Ended ended = testutil::RunBounded(faultutil::UnderStrace(
        c.calls, {std::string("inject=") + c.calls + ":error=ENAMETOOLONG"}, ClientProgram(scene), scene.Near(c.path)));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + ProgressOne(kPull)));
    EXPECT_EQ(StateOf(scene), PulledState());
  }
}

}  // namespace

namespace {

// The run as user nobody (tests run as root, whom no permission stops).
std::vector<std::string> AsNobody(const std::vector<std::string>& program) {
  std::vector<std::string> argv{testutil::FindOnPath("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                                "--"};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// A harbour directory that its user may not change (its files and records
// theirs to write) leaves a client-mode pull neither a side copy nor the
// removal: the download goes over the old copy, and a near copy that the
// client left as it was fails the pull (once, every such pull failed at the
// side copy).
TEST(NoRights, AClientPullDownloadsOverTheOldCopyAndChecksItWasReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the scene and drop to nobody";
  if (testutil::FindOnPath("setpriv").empty()) GTEST_SKIP() << "no setpriv";
  struct Case {
    const char* what;
    const char* clientLines;
    std::string wantError;  // "" for a good pull
    std::string wantNear;
  };
  const Case cases[] = {
      {"the client writes over it", "", "", "far bytes"},
      {"the client leaves it as it was", "[ \"$1\" = get ] && exit 0\n",
       "download $W/f: the client left the old near copy in place", "near bytes"},
      {"the client fails", "[ \"$1\" = get ] && exit 3\n", "run $B/cloud-client: exit status 3", "near bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    (void)ClientPullScene(scene, c.clientLines);
    ASSERT_EQ(::chmod(scene.Root().c_str(), 0755), 0);
    for (const std::string& mine : {scene.Near("f"), scene.Cryptomen("f")}) {
      ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(scene.Work().c_str(), 0755), 0);

    Ended ended = testutil::RunBounded(AsNobody(ClientProgram(scene)));

    EXPECT_EQ(ended.exitStatus, 0) << ended.err;
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + (c.wantError.empty() ? ProgressOne(kPull)
                                                                                   : "Error: " + c.wantError + "\n")));
    EXPECT_EQ(StateOf(scene), (Tree{{"work/f", c.wantNear},
                                    {"work/.f", c.wantError.empty() ? Done(kPull) : SampleImage(true, true, kPull)},
                                    {"cloud/f", "far bytes"}}));
  }
}

// The reader of the output goes away (a real "| head") while the old copy
// is aside: strace holds the move aside back until head has read its lines
// and left. The program neither dies of SIGPIPE nor strands the old copy;
// the pull completes (once, it ended with exit 141, the near copy gone).
TEST(StopSignal, AReaderThatGoesAwayLeavesNoPullHalfDone) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Scene scene;
  (void)ClientPullScene(scene);
  std::vector<std::string> argv{"/bin/bash", "-c", "set -o pipefail; \"$@\" | head -n 3", "zu"};
  for (const std::string& arg : faultutil::UnderStrace(
           "renameat2", {"inject=renameat2:delay_exit=300000"}, ClientProgram(scene), scene.Near("f"))) {
    argv.push_back(arg);
  }

  Ended ended = testutil::RunBounded(argv);

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, TotalsOne(kPull) + HeadingF(kPull));
  EXPECT_EQ(StateOf(scene), PulledState());
}

// SIGTERM from a real timeout during a download: the client ends, the old
// copy is back at the near path with nothing beside it, the record is
// untouched, and the program ends by the signal (timeout says 124). Once,
// the old copy was left under its side name.
TEST(StopSignal, TimeoutDuringADownloadPutsTheOldCopyBack) {
  Scene scene;
  const Tree before = ClientPullScene(scene, "[ \"$1\" = get ] && exec sleep 30\n");

  Ended ended = testutil::RunBounded(
      [&] {
        std::vector<std::string> argv{testutil::FindOnPath("timeout"), "1"};
        for (const std::string& arg : ClientProgram(scene)) argv.push_back(arg);
        return argv;
      }(),
      20);

  EXPECT_EQ(ended.exitStatus, 124);
  EXPECT_EQ(faultutil::Differences(StateOf(scene), before), "");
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
      {"moving it aside", "renameat2", "f"},
      {"the download", "wait4", ""},
      {"flushing the new copy", "fdatasync", "f"},
      {"removing the side copy", "unlink,unlinkat", "f.pull-aside"},
      {"writing the record", "write,pwrite64", ".f"},
  };
  for (const Step& step : steps) {
    for (const char* sig : {"TERM", "INT", "HUP"}) {
      SCOPED_TRACE(std::string(step.what) + ", SIG" + sig);
      Scene scene;
      const Tree before = ClientPullScene(scene, "[ \"$1\" = get ] && sleep 0.3\n");
      const std::string path = *step.path == '\0' ? "" : scene.Near(step.path);

      Ended ended = testutil::RunBounded(faultutil::UnderStrace(
          step.calls, {std::string("inject=") + step.calls + ":signal=" + sig + ":when=1"}, ClientProgram(scene),
          path));

      const int want = std::strcmp(sig, "TERM") == 0 ? SIGTERM : std::strcmp(sig, "INT") == 0 ? SIGINT : SIGHUP;
      EXPECT_EQ(ended.signal, want) << ended.out;
      const Tree got = StateOf(scene);
      EXPECT_TRUE(got == before || got == PulledState())
          << "from before:\n" << faultutil::Differences(got, before) << "from after:\n"
          << faultutil::Differences(got, PulledState());
    }
  }
}

}  // namespace
