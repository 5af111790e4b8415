// A record says only what is on stable storage: the built binary under
// strace, which shows the order of its system calls on the copy, its
// directory and the record, and makes the flush of the copy or of its
// directory fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "scene.h"
#include "testutil.h"

namespace {

using testscene::kAnnihilate;
using testscene::kPull;
using testscene::kPush;
using testscene::kUncloud;
using testscene::Copies;
using testscene::Done;
using testscene::HeadingF;
using testscene::TotalsOne;
using e2eharbour::Harbour;
using faultutil::Tree;
using testutil::Ended;
using testutil::ReadFile;
using testutil::WriteFile;

// Enough bytes that the copy is not one small write.
std::string Bytes(size_t size, char fill) { return std::string(size, fill); }

struct Step {
  size_t line;       // where in the trace, counted from 0
  std::string text;  // the whole line, for the failure message
};

// The trace of one run of the binary (its clients too): every call named in
// calls, each descriptor shown with its path (strace -y).
std::vector<std::string> Trace(const Harbour& scene, const std::vector<std::string>& args, const std::string& calls) {
  const std::string log = scene.Path("strace.log");
  std::vector<std::string> argv{testutil::FindOnPath("strace"), "-f", "-y", "-qq", "-o", log, "-E",
                                "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + calls, ZU_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Ended ran = testutil::RunBounded(argv);
  EXPECT_EQ(ran.exitStatus, 0) << ran.out << ran.err;
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of calls among names (each "name(") that act on a descriptor of
// path ("<path>" as strace -y shows it).
std::vector<Step> CallsOn(const std::vector<std::string>& trace, const std::vector<std::string>& names,
                          const std::string& path) {
  std::vector<Step> found;
  for (size_t i = 0; i < trace.size(); ++i) {
    const std::string& line = trace[i];
    if (line.find("<" + path + ">") == std::string::npos) continue;
    for (const std::string& name : names) {
      const size_t at = line.find(name + "(");
      if (at != std::string::npos && (at == 0 || line[at - 1] == ' ')) {
        found.push_back({i, line});
        break;
      }
    }
  }
  return found;
}

// The lines of calls among names (each "name(") that hold every one of
// texts, as strace -y shows them.
std::vector<Step> CallsHolding(const std::vector<std::string>& trace, const std::vector<std::string>& names,
                               const std::vector<std::string>& texts) {
  std::vector<Step> found;
  for (size_t i = 0; i < trace.size(); ++i) {
    const std::string& line = trace[i];
    bool holds = true;
    for (const std::string& text : texts) holds = holds && line.find(text) != std::string::npos;
    if (!holds) continue;
    for (const std::string& name : names) {
      const size_t at = line.find(name + "(");
      if (at != std::string::npos && (at == 0 || line[at - 1] == ' ')) {
        found.push_back({i, line});
        break;
      }
    }
  }
  return found;
}

// The name of the new copy that a mounted push (in the mounted directory)
// or pull (in the harbour) links beside an existing copy of "f" before it
// renames it over it, and where a file system makes no unnamed file, the
// one it writes it under.
std::string NewCopyPath(const Harbour& scene, uint8_t action) {
  return action == kPush ? scene.Mounted("f.push-new") : scene.Near("f.pull-new");
}

// How strace -y shows a descriptor of an unnamed file (O_TMPFILE) in the
// directory of a mounted push's (the mounted directory) or pull's (the
// harbour) copy: "<dir/#inode>", the path up to the inode.
std::string UnnamedIn(const Harbour& scene, uint8_t action) {
  return (action == kPush ? scene.Mount() : scene.Work()) + "/#";
}

// The calls of the trace named in names that act on a descriptor whose
// path begins with prefix (strace -y), in order.
std::vector<Step> CallsOnPrefix(const std::vector<std::string>& trace, const std::vector<std::string>& names,
                                const std::string& prefix) {
  std::vector<Step> found;
  for (size_t i = 0; i < trace.size(); ++i) {
    const std::string& line = trace[i];
    if (line.find("<" + prefix) == std::string::npos) continue;
    for (const std::string& name : names) {
      const size_t at = line.find(name + "(");
      if (at != std::string::npos && (at == 0 || line[at - 1] == ' ')) {
        found.push_back({i, line});
        break;
      }
    }
  }
  return found;
}

// A mounted push flushes the far copy, a mounted pull the near copy, after
// the copy's last byte and before the record is written back; the flush is
// on the copy's own descriptor: the new copy's, written unnamed in the
// copy's directory and put in place once flushed: a new copy linked at its
// name, one over an existing copy linked beside it and renamed over it. A
// run that never flushes, or flushes after the record, fails here; so does
// one that writes over the old copy (once, every copy did) or writes a new
// copy under its own name (once, every new copy was).
TEST(DurableBeforeRecorded, TheCopyIsFlushedAfterItsLastWriteAndBeforeTheRecord) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (uint8_t action : {kPush, kPull}) {
    for (bool over : {true, false}) {
      for (size_t size : {size_t{100}, size_t{300} * 1024}) {
        SCOPED_TRACE(std::string(action == kPush ? "push" : "pull") + " of " + std::to_string(size) + " bytes" +
                     (over ? " over an old copy" : " as a new copy"));
        Harbour scene;
        scene.Pending("f", action);
        if (over || action == kPush) WriteFile(scene.Near("f"), Bytes(size, 'n'));
        if (over || action == kPull) WriteFile(scene.Mounted("f"), Bytes(size / 2, 'o'));
        const std::string copy = action == kPush ? scene.Mounted("f") : scene.Near("f");
        const std::string written = UnnamedIn(scene, action);

        const std::vector<std::string> trace = Trace(
            scene, scene.Args(true, "--on-error-halt"),
            "write,pwrite64,copy_file_range,sendfile,fdatasync,fsync,close,linkat,rename,renameat,renameat2");

        const std::vector<Step> copied =
            CallsOnPrefix(trace, {"write", "pwrite64", "copy_file_range", "sendfile"}, written);
        const std::vector<Step> flushed = CallsOnPrefix(trace, {"fdatasync", "fsync"}, written);
        const std::vector<Step> closed = CallsOnPrefix(trace, {"close"}, written);
        const std::vector<Step> recorded = CallsOn(trace, {"write", "pwrite64"}, scene.Cryptomen("f"));
        ASSERT_FALSE(copied.empty());
        EXPECT_TRUE(CallsOn(trace, {"write", "pwrite64", "copy_file_range", "sendfile"}, copy).empty() || !over)
            << "nothing is written over the old copy";
        ASSERT_EQ(flushed.size(), 1u) << "the copy is flushed once";
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_GT(flushed[0].line, copied.back().line) << flushed[0].text << "\nbefore\n" << copied.back().text;
        EXPECT_LT(flushed[0].line, recorded[0].line) << flushed[0].text << "\nafter\n" << recorded[0].text;
        ASSERT_FALSE(closed.empty());
        EXPECT_LT(flushed[0].line, closed.back().line) << "flushed through the copy's descriptor, before it closes";
        const std::vector<Step> linked = CallsHolding(trace, {"linkat"}, {"/proc/self/fd/"});
        ASSERT_EQ(linked.size(), 1u) << "the new copy is linked once";
        EXPECT_GT(linked[0].line, flushed[0].line) << "linked once flushed";
        // At its name beside, or at the copy's own; in the mounted
        // directory by its path, in the harbour by its name there.
        const std::string linkName = over ? (action == kPush ? "f.push-new" : "f.pull-new") : "f";
        EXPECT_TRUE(linked[0].text.find("/" + linkName + "\"") != std::string::npos ||
                    linked[0].text.find("\"" + linkName + "\"") != std::string::npos)
            << linked[0].text;
        const std::vector<Step> renamed = CallsHolding(trace, {"rename", "renameat", "renameat2"}, {"f."});
        if (over) {
          ASSERT_EQ(renamed.size(), 1u);
          EXPECT_GT(renamed[0].line, linked[0].line) << "renamed once linked";
          EXPECT_LT(renamed[0].line, recorded[0].line);
        } else {
          EXPECT_TRUE(renamed.empty()) << renamed[0].text;
        }
        EXPECT_LT(linked[0].line, recorded[0].line);
        const std::string want = action == kPush ? Bytes(size, 'n') : Bytes(size / 2, 'o');
        EXPECT_EQ(ReadFile(copy), want);
        EXPECT_FALSE(testutil::Exists(NewCopyPath(scene, action)));
      }
    }
  }
}

// The directory that holds a copy is flushed (fsync of a descriptor of the
// directory itself) after the copy's name is made, renamed into place or
// removed, and before the record is written or removed: POSIX does not
// promise that a file's own flush makes its name durable, and a record
// that names a copy whose name a power cut takes back, or a removal it
// brings back, is wrong. Once, no directory was ever flushed.
TEST(DurableBeforeRecorded, TheDirectoryIsFlushedAfterTheNameChangesAndBeforeTheRecord) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    uint8_t action;
    bool over;  // push and pull: an old copy stands
  };
  const Case cases[] = {{kPush, true}, {kPush, false}, {kPull, true}, {kPull, false}, {kUncloud, true},
                        {kAnnihilate, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(e2eharbour::ActionName(c.action)) + (c.over ? "" : " of a new copy"));
    Harbour scene;
    scene.Pending("f", c.action);
    if (c.over || c.action == kPush) WriteFile(scene.Near("f"), "near bytes");
    if (c.over || c.action == kPull) WriteFile(scene.Mounted("f"), "far bytes");
    const std::string dir = c.action == kPull ? scene.Work() : scene.Mount();
    const std::string copy = c.action == kPull ? scene.Near("f") : scene.Mounted("f");

    const std::vector<std::string> trace =
        Trace(scene, scene.Args(true, "--on-error-halt"),
              "openat,write,pwrite64,fdatasync,fsync,linkat,rename,renameat,renameat2,unlink,unlinkat");

    std::vector<Step> named;
    if (c.action == kUncloud || c.action == kAnnihilate) {
      named = CallsHolding(trace, {"unlink", "unlinkat"}, {"\"" + copy + "\""});
    } else if (c.over) {
      named = CallsHolding(trace, {"rename", "renameat", "renameat2"}, {"f."});
    } else {
      named = CallsHolding(trace, {"linkat"}, {c.action == kPull ? "\"f\"" : "\"" + copy + "\""});
    }
    const std::vector<Step> dirFlushed = CallsOn(trace, {"fsync"}, dir);
    std::vector<Step> recorded =
        c.action == kAnnihilate ? CallsHolding(trace, {"unlink", "unlinkat"}, {"\".f\""})
                                : CallsOn(trace, {"write", "pwrite64"}, scene.Cryptomen("f"));
    ASSERT_EQ(named.size(), 1u);
    ASSERT_EQ(dirFlushed.size(), 1u) << "the directory is flushed once";
    if (c.action == kUncloud || c.action == kAnnihilate) {
      // Before the far copy goes, the record claims none, and that claim
      // is flushed.
      const std::vector<Step> claimed = CallsOn(trace, {"write", "pwrite64"}, scene.Cryptomen("f"));
      const std::vector<Step> claimFlushed = CallsOn(trace, {"fdatasync"}, scene.Cryptomen("f"));
      ASSERT_GE(claimed.size(), 1u);
      ASSERT_EQ(claimFlushed.size(), 1u);
      EXPECT_LT(claimed[0].line, claimFlushed[0].line);
      EXPECT_LT(claimFlushed[0].line, named[0].line) << claimFlushed[0].text << "\nafter\n" << named[0].text;
      if (c.action == kUncloud) {
        ASSERT_EQ(recorded.size(), 2u) << "the claim, then the record";
        recorded.erase(recorded.begin());
      }
    }
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_GT(dirFlushed[0].line, named[0].line) << dirFlushed[0].text << "\nbefore\n" << named[0].text;
    EXPECT_LT(dirFlushed[0].line, recorded[0].line) << dirFlushed[0].text << "\nafter\n" << recorded[0].text;
    const std::vector<Step> fileFlushed =
        CallsOnPrefix(trace, {"fdatasync"}, UnnamedIn(scene, c.action == kPull ? kPull : kPush));
    if (c.action == kPush || c.action == kPull) {
      ASSERT_EQ(fileFlushed.size(), 1u);
      EXPECT_LT(fileFlushed[0].line, dirFlushed[0].line) << "the file is flushed before its directory";
      EXPECT_LT(fileFlushed[0].line, named[0].line) << "a new copy is put in place once flushed";
    }
  }
}

// A flush that fails (EIO, as a disk that cannot write gives), of the copy
// or of the directory that holds it or held a removed far copy, fails the
// action: its error is printed, the record still names the action, an old
// copy is whole with no new copy beside it, and a run without the fault
// completes it. In mounted-directory mode.
TEST(DurableBeforeRecorded, AFailedFlushFailsTheActionAndLeavesTheRecord) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    uint8_t action;
    bool ofDirectory;  // else of the copy
  };
  const Case cases[] = {{kPush, false}, {kPull, false}, {kPush, true}, {kPull, true}, {kUncloud, true},
                        {kAnnihilate, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(e2eharbour::ActionName(c.action)) + (c.ofDirectory ? ", the directory" : ", the copy"));
    Harbour scene;
    // The mounted directory is a mount of its own, as the cloud's is.
    faultutil::Tmpfs cloud(scene.Mount(), 1024);
    if (!cloud.Failure().empty()) GTEST_SKIP() << cloud.Failure();
    const std::string before = scene.Pending("f", c.action, {.near = "near bytes", .far = "far bytes"});
    const std::string copy = c.action == kPull ? scene.Near("f") : scene.Mounted("f");
    const std::string dir = c.action == kPull ? scene.Work() : scene.Mount();
    const std::vector<std::string> args = scene.Args(true);

    Ended hit = testutil::RunBounded(
        c.ofDirectory
            ? faultutil::UnderStrace("fsync", {"inject=fsync:error=EIO"}, Harbour::Program(args), dir)
            // The run's first flush of a file is the new copy's, unnamed:
            // strace cannot name it in advance.
            : faultutil::UnderStrace("fdatasync", {"inject=fdatasync:error=EIO:when=1"}, Harbour::Program(args)));

    EXPECT_EQ(hit.exitStatus, 0) << hit.out;
    EXPECT_NE(hit.out.find("Error: flush " + (c.ofDirectory ? dir : copy) + ": Input/output error\n"),
              std::string::npos)
        << hit.out;
    EXPECT_EQ(hit.out.find("Done."), std::string::npos) << hit.out;
    EXPECT_EQ(hit.out.find("ed 1 / 1"), std::string::npos) << hit.out;
    // A far copy removed, though not yet for sure, leaves the record
    // claiming none, and the run after finishes the removal.
    const bool removal = c.action == kUncloud || c.action == kAnnihilate;
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), removal ? testscene::WithoutFarClaim(true, c.action) : before);
    if (!c.ofDirectory) {
      EXPECT_EQ(ReadFile(copy), c.action == kPush ? "far bytes" : "near bytes") << "the old copy is whole";
    }
    EXPECT_FALSE(testutil::Exists(scene.Mounted("f.push-new")));
    EXPECT_FALSE(testutil::Exists(scene.Near("f.pull-new")));

    Ended again = testutil::RunProgram(args);

    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_NE(again.out.find("ed 1 / 1"), std::string::npos) << again.out;
    switch (c.action) {
      case kPush:
      case kPull:
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")),
                  c.action == kPush ? testscene::kAfterPush : testscene::kAfterPull);
        EXPECT_EQ(ReadFile(scene.Near("f")), c.action == kPush ? "near bytes" : "far bytes");
        EXPECT_EQ(ReadFile(scene.Mounted("f")), c.action == kPush ? "near bytes" : "far bytes");
        break;
      case kUncloud: EXPECT_EQ(ReadFile(scene.Cryptomen("f")), testscene::kAfterUncloud); break;
      default: EXPECT_FALSE(testutil::Exists(scene.Cryptomen("f")));
    }
    if (c.action == kUncloud || c.action == kAnnihilate) {
      EXPECT_FALSE(testutil::Exists(scene.Mounted("f")));
    }
  }
}

// Network and FUSE mounts upload at close and report a failed upload there:
// a mounted push whose close of the far copy fails (strace makes it fail,
// that close alone) prints its error, writes no final record and says no
// "Done.", and a rerun completes. A new far copy, on a FUSE mount (bindfs), which
// makes no unnamed file: written under a name beside and closed before it
// is renamed to its name, so that the failed close leaves nothing at all
// (once, it was written under its name and left there); and one over a far
// copy with a second hard link, which a rename would part from it, written
// in place.
TEST(DurableBeforeRecorded, AFailedCloseOfTheFarCopyFailsThePushAndLeavesTheRecord) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "over a far copy with a second hard link" : "a new far copy on FUSE");
    Harbour scene;
    std::optional<faultutil::Bindfs> fuse;
    if (!over) {
      testutil::MakeDir(scene.Path("backing"));
      fuse.emplace(scene.Path("backing"), scene.Mount());
      if (!fuse->Failure().empty()) {
        std::cout << "skipped: " << fuse->Failure() << "\n";
        continue;
      }
    }
    Copies copies{.near = "near bytes"};
    if (over) copies.far = "far bytes";
    const std::string before = scene.Pending("f", kPush, copies);
    if (over) {
      ASSERT_EQ(::link(scene.Mounted("f").c_str(), scene.Mounted("g").c_str()), 0);
    }
    const std::string closed = over ? scene.Mounted("f") : scene.Mounted("f.push-new");

    Ended failed = e2eharbour::RunUnderStrace({closed}, "close", "error=EIO:when=1", scene.Args(true));

    EXPECT_EQ(failed.out, scene.Expand(TotalsOne(kPush) + HeadingF(kPush) + "Copying \"f\" to mounted dir...\n" +
                                       "Error: close $M/f: Input/output error\n"));
    if (over) {
      // Written in place under a record that claims no far copy (IsFar, at
      // offset 50, cleared), which it keeps: the far copy may be torn.
      std::string claimed = before;
      claimed[50] = '\0';
      EXPECT_EQ(ReadFile(scene.Cryptomen("f")), claimed);
    } else {
      EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
      EXPECT_EQ(faultutil::TreeOf(scene.Mount()), Tree{}) << "nothing left in the mounted directory";
    }

    Ended again = scene.Run(true);
    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_EQ(ReadFile(scene.Mounted("f")), "near bytes");
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPush));
  }
}

}  // namespace
