// A record says only what is on stable storage: the built binary under
// strace, which shows the order of its system calls on the copy and the
// record, and makes the flush of the copy fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "action_fixture.h"
#include "e2e_harbour.h"
#include "e2e_program.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using actionfixture::kPull;
using actionfixture::kPush;
using actionfixture::SampleImage;
using e2eharbour::Harbour;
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

// A mounted push flushes the far copy, a mounted pull the near copy, after
// the copy's last byte and before the record is written back; the flush is
// on the copy's own descriptor. A run that never flushes, or flushes after
// the record, fails here.
TEST(DurableBeforeRecorded, TheCopyIsFlushedAfterItsLastWriteAndBeforeTheRecord) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (uint8_t action : {kPush, kPull}) {
    for (size_t size : {size_t{100}, size_t{300} * 1024}) {
      SCOPED_TRACE(std::string(action == kPush ? "push" : "pull") + " of " + std::to_string(size) + " bytes");
      Harbour scene;
      WriteFile(scene.Cryptomen("f"), SampleImage(true, true, action));
      WriteFile(scene.Near("f"), Bytes(size, 'n'));
      WriteFile(scene.Mounted("f"), Bytes(size / 2, 'o'));
      const std::string copy = action == kPush ? scene.Mounted("f") : scene.Near("f");

      const std::vector<std::string> trace =
          Trace(scene, scene.Args(true, "--on-error-halt"),
                "write,pwrite64,copy_file_range,sendfile,fdatasync,fsync,close");

      const std::vector<Step> copied = CallsOn(trace, {"write", "pwrite64", "copy_file_range", "sendfile"}, copy);
      const std::vector<Step> flushed = CallsOn(trace, {"fdatasync", "fsync"}, copy);
      const std::vector<Step> closed = CallsOn(trace, {"close"}, copy);
      const std::vector<Step> recorded = CallsOn(trace, {"write", "pwrite64"}, scene.Cryptomen("f"));
      ASSERT_FALSE(copied.empty());
      ASSERT_EQ(flushed.size(), 1u) << "the copy is flushed once";
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_GT(flushed[0].line, copied.back().line) << flushed[0].text << "\nbefore\n" << copied.back().text;
      EXPECT_LT(flushed[0].line, recorded[0].line) << flushed[0].text << "\nafter\n" << recorded[0].text;
      ASSERT_FALSE(closed.empty());
      EXPECT_LT(flushed[0].line, closed.back().line) << "flushed through the copy's descriptor, before it closes";
      const std::string want = action == kPush ? Bytes(size, 'n') : Bytes(size / 2, 'o');
      EXPECT_EQ(ReadFile(copy), want);
    }
  }
}

// A flush that fails (EIO, as a disk that cannot write gives) fails the
// action: its error is printed, the record still names the action, and a
// run without the fault completes it. In mounted-directory mode.
TEST(DurableBeforeRecorded, AFailedFlushFailsTheActionAndLeavesTheRecord) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (uint8_t action : {kPush, kPull}) {
    SCOPED_TRACE(action == kPush ? "push" : "pull");
    Harbour scene;
    const std::string before = SampleImage(true, true, action);
    WriteFile(scene.Cryptomen("f"), before);
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Mounted("f"), "far bytes");
    const std::string copy = action == kPush ? scene.Mounted("f") : scene.Near("f");
    const std::vector<std::string> args = scene.Args(true);

    Ended hit = testutil::RunBounded(
        faultutil::UnderStrace("fdatasync", {"inject=fdatasync:error=EIO"}, Harbour::Program(args), copy));

    EXPECT_EQ(hit.exitStatus, 0) << hit.out;
    EXPECT_NE(hit.out.find("Error: flush " + copy + ": Input/output error\n"), std::string::npos) << hit.out;
    EXPECT_EQ(hit.out.find("Pushed 1"), std::string::npos) << hit.out;
    EXPECT_EQ(hit.out.find("Pulled 1"), std::string::npos) << hit.out;
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);

    Ended again = testutil::RunProgram(args);

    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")),
              action == kPush ? actionfixture::kAfterPush : actionfixture::kAfterPull);
    EXPECT_EQ(ReadFile(scene.Near("f")), action == kPush ? "near bytes" : "far bytes");
    EXPECT_EQ(ReadFile(scene.Mounted("f")), action == kPush ? "near bytes" : "far bytes");
  }
}

}  // namespace
