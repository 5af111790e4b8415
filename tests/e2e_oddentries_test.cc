// The built binary given odd harbour entries: FIFOs, devices, sockets and
// dangling links as harbour files, far copies and records, a record or
// harbour file that vanishes between the passes, and the entry "...". No
// run hangs, and nothing is lost.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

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

void MakeSpecial(Kind kind, const std::string& path, const Harbour& scene) {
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
    // Whatever is at the near path gives way to the download, which the
    // rename puts in its place once it is in.
    cases.push_back({Place::Near, kind, false, kPull,
                     "Removing old (if any)...\nDownloading new...\n"
                     "> $B/cloud-client get f $W/Zurozoz-uvidur-download\n" + ProgressOne(kPull),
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
    // A record is only ever a regular file itself: every odd kind, a link
    // to a device included, cannot be read (once, a FIFO and a device
    // gave "wrong file size").
    cases.push_back({Place::Record, kind, true, kPush,
                     "Error: cannot read data from file\nError: cannot get cryptomen data from \".f\"\nBrisko sank!\n",
                     1,
                     {}});
  }

  for (const Case& c : cases) {
    static const char* const kPlaces[] = {"harbour file", "far copy", "record"};
    SCOPED_TRACE(std::string(KindName(c.kind)) + " as " + kPlaces[static_cast<int>(c.place)] + ", " +
                 ModeName(c.mounted) + " " + ActionName(c.action));
    Harbour scene;
    scene.WriteClientSyntax();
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
    Tree want = scene.State();
    for (const auto& [path, bytes] : c.changes) {
      if (bytes) {
        want[path] = *bytes;
      } else {
        want.erase(path);
      }
    }
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -f 2048; exec \"$0\" \"$@\"", ZU_BINARY};
    for (const std::string& arg : scene.Args(c.mounted)) argv.push_back(arg);

    Ended ended = testutil::RunBounded(argv, 10);

    EXPECT_FALSE(ended.timedOut);
    const std::string wantOut =
        c.place == Place::Record ? c.lines : TotalsOne(c.action) + HeadingF(c.action) + c.lines;
    EXPECT_EQ(ended.out, scene.Expand(wantOut));
    EXPECT_EQ(ended.exitStatus, c.wantExit);
    EXPECT_EQ(faultutil::Differences(scene.State(), want), "");
    if (!c.changes.empty()) continue;

    // Refused: with a regular file in the special one's place, the action
    // completes.
    ASSERT_EQ(::unlink(specialPath.c_str()), 0);
    WriteFile(specialPath, regularBytes);
    Ended again = scene.Run(c.mounted);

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
    Harbour scene;
    scene.WriteClientSyntax();
    // The first client call deletes the file.
    WriteClient(scene, "if [ -f '" + scene.Path("hook") + "' ]; then rm -f \"$(cat '" + scene.Path("hook") +
                           "')\" '" + scene.Path("hook") + "'; fi\n");
    WriteFile(scene.Path("hook"), scene.Work() + "/" + c.vanishing);
    scene.Pending("a", kPush, {.near = "a near", .isFar = false});
    scene.Pending("b", kPush, {.near = "b new", .far = "b old", .mounted = false});

    Ended ended = RunProgram({scene.Path("syntax.json"), scene.Work(), "--on-error-skip"});

    EXPECT_EQ(ended.out, scene.Expand("Push 2. Pull 0. Uncloud 0. Annihilate 0.\n"
                                      "\n\"a\": pushing...\nRemoving old (if any)...\n> $B/cloud-client rm a\n"
                                      "Old not found.\nUploading new...\n> $B/cloud-client put $W/a\n"
                                      "Pushed 1 / 2. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n" +
                                      c.lines));
    EXPECT_EQ(ended.exitStatus, c.wantExit);
    EXPECT_EQ(ReadFile(scene.Clouded("b")), "b old");
    EXPECT_EQ(ReadFile(scene.Clouded("a")), "a near");

    scene.Pending("b", kPush, {.near = "b new"});
    Ended again = RunProgram({scene.Path("syntax.json"), scene.Work(), "--on-error-skip"});

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Clouded("b")), "b new");
    EXPECT_EQ(ReadFile(scene.Cryptomen("b")), Done(kPush));
  }
}

// The entry "..." in the harbour would be the record of "..": it is
// reported as a record that cannot be read, and the harbour's parent is
// never taken for a harbour file nor ".." handed to a client.
TEST(DotDotDot, ReportedAsAnUnreadableRecordAndNeverUsedAsAPath) {
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(ModeName(mounted));
    Harbour scene;
    scene.WriteClientSyntax();
    // A well-formed record, which would uncloud ".." if it were used.
    WriteFile(scene.Work() + "/...", SampleImage(true, true, kUncloud));
    scene.Pending("f", kUncloud, {.near = "near bytes", .far = "far bytes", .mounted = mounted});
    const Tree before = faultutil::TreeOf(scene.Path("."));

    Ended ended = scene.Run(mounted);

    EXPECT_EQ(ended.out,
              "Error: cannot read data from file\nError: cannot get cryptomen data from \"...\"\nBrisko sank!\n");
    EXPECT_EQ(ended.exitStatus, 1);
    EXPECT_EQ(scene.Log(), "");
    EXPECT_EQ(faultutil::TreeOf(scene.Path(".")), before);
  }
}

}  // namespace
