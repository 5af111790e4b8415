// The system calls the built binary makes for each file of a mounted-directory
// push and of a client-mode pull, counted with strace and held to a stated
// number, so that a change cannot add one without saying so here. A harbour is pushed at two sizes;
// what the larger run makes beyond the smaller one, over the files it has
// beyond it, is the cost of one file, free of the run's fixed start and end.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using e2eharbour::Harbour;
using testutil::Ended;
using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;

// Every call a mounted push makes for one file of a few KiB, on Linux with
// glibc:
//   the record read, first pass     openat, pread64, close              3
//   the view check's look for the
//   record with the oldest change
//   time, once a run over every
//   record                          newfstatat                          1
//   the record read, second pass    openat (for writing too), pread64   2
//   the heading and "Copying..."    write                               1
//   the record checked before the
//   copy starts and before the new
//   copy is put in place, as read   fstat (newfstatat), newfstatat,
//                                   pread64, twice                      6
//   the copy                        openat (source), fstat (newfstatat),
//                                   statx (the far copy: none yet),
//                                   openat (O_TMPFILE, unnamed in the
//                                   mounted directory), copy_file_range,
//                                   fdatasync, linkat (at its name),
//                                   close, close                        9
//   the far copy's new name made
//   durable before the record
//   claims it, on the mounted
//   directory held open for the run fsync                               1
//   "Done."                         write                               1
//   the check that the record is
//   still the one read, as read     fstat (newfstatat), newfstatat,
//                                   pread64                             3
//   the record write-back, through
//   the second pass's descriptor    pwrite64, close                     2
//   "Pushed ..."                    write                               1
// The directory flush is the one call a new far copy costs beyond the file's
// own flush: POSIX does not promise that fdatasync of a file makes its name
// durable, and a record must never claim a copy whose name a power cut can
// take back. The directory is opened once a run, not once a file. A new far
// copy is written unnamed and linked at its name once whole, so that no
// partial file ever stands there: the look for the far copy and the link
// cost two calls over a copy created under its name, and the record's two
// checks before the steps that act six. An unnamed file needs no stop
// signals held: the program's end takes it away.
constexpr long kCallsPerPushedFile = 30;

// Calls whose number follows the memory allocator (a sanitizer build's
// above all), not the files: left out of the count.
bool IsMemoryCall(const std::string& name) {
  return name == "brk" || name == "mmap" || name == "munmap" || name == "mremap" || name == "mprotect" ||
         name == "madvise";
}

std::string FileName(int index) {
  std::string name = std::to_string(1000 + index);
  name.insert(name.begin(), 'f');
  return name;
}

// The calls of one mounted push of `files` files of 4 KiB, by name. The
// pushes must all be done.
std::map<std::string, long> CallsOfPush(int files) {
  Harbour scene("harbour");
  const std::string harbour = scene.Work();
  const std::string cloud = scene.Mount();
  // FormatVer 1, IsNear 1, Action push.
  const std::string record = testutil::RecordImage().At(0, {1, 1}).At(99, {1}).Bytes();
  const std::string content(4096, 'x');
  for (int i = 0; i < files; ++i) {
    WriteFile(harbour + "/" + FileName(i), content);
    WriteFile(harbour + "/." + FileName(i), record);
  }
  const std::string trace = scene.Path("trace");
  // A sanitizer build's leak check cannot work under ptrace.
  Ended run = testutil::RunBounded({testutil::FindOnPath("strace"), "-f", "-o", trace, "-E",
                                     "ASAN_OPTIONS=detect_leaks=0", ZU_BINARY, cloud, harbour, "--on-error-halt"});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  const std::string n = std::to_string(files);
  EXPECT_NE(run.out.find("Pushed " + n + " / " + n + "."), std::string::npos) << run.out;
  for (int i = 0; i < files; ++i) EXPECT_EQ(ReadFile(cloud + "/" + FileName(i)), content) << FileName(i);

  // "PID name(arguments) = result"; signals and the exit have no "name(".
  std::map<std::string, long> calls;
  std::istringstream lines(ReadFile(trace));
  const std::regex callLine(R"(^[0-9]+ +([a-z0-9_]+)\()");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, callLine) && !IsMemoryCall(match[1])) ++calls[match[1]];
  }
  return calls;
}

TEST(SystemCalls, MountedPushMakesTheStatedNumberPerFile) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kSmall = 4;
  constexpr int kLarge = 12;
  const std::map<std::string, long> small = CallsOfPush(kSmall);
  const std::map<std::string, long> large = CallsOfPush(kLarge);

  std::map<std::string, long> extras = large;
  for (const auto& [name, count] : small) extras[name] -= count;
  long total = 0;
  bool whole = true;
  std::ostringstream table;
  for (const auto& [name, extra] : extras) {
    if (extra == 0) continue;
    total += extra;
    whole = whole && extra % (kLarge - kSmall) == 0;
    table << "  " << name << " " << static_cast<double>(extra) / (kLarge - kSmall) << " per file\n";
  }
  EXPECT_TRUE(whole) << "a call that does not come a whole number of times per file:\n" << table.str();
  EXPECT_EQ(total, kCallsPerPushedFile * (kLarge - kSmall))
      << static_cast<double>(total) / (kLarge - kSmall) << " calls per file:\n" << table.str();
}

// Every call a client-mode pull makes for one file of a few KiB, its old
// copy standing, in the program itself (the client's own calls are not
// counted), on Linux with glibc:
//   the record read, first pass     openat, pread64, close              3
//   the record read, second pass    openat (for writing too), pread64   2
//   one look at the near path       newfstatat                          1
//   the room beside the old copy    fstatfs                             1
//   the download directory: its
//   name's record looked for, made
//   and opened                      newfstatat, mkdirat, openat         3
//   the heading, "Removing old",
//   "Downloading new" and the echo
//   line, in one write              write                               1
//   the client started and waited
//   for, stops deferred and
//   passed on                       rt_sigaction (9), rt_sigprocmask (2),
//                                   clone3, wait4, getpid, getsid      15
//   what the client left looked at  newfstatat                          1
//   and flushed                     openat, newfstatat, fdatasync,
//                                   close                               4
//   the check before it takes the
//   near copy's place               newfstatat (2), pread64             3
//   the rename over the near copy   renameat                            1
//   the harbour directory flushed   fsync                               1
//   the download directory removed
//   and closed                      unlinkat, close                     2
//   the record's check and write-
//   back                            newfstatat (2), pread64, pwrite64,
//                                   close                               5
//   "Pulled ..."                    write                               1
// Before the download went into a directory of its own, with the old copy
// moved aside, the pull made 48.
constexpr long kCallsPerClientPulledFile = 44;

// The calls the program itself makes for a client-mode pull of `files`
// files of 4 KiB over old copies, by name, with cp as the client. The pulls
// must all be done.
std::map<std::string, long> CallsOfClientPull(int files) {
  Harbour scene("harbour");
  scene.WriteCpRmSyntax();
  const std::string harbour = scene.Work();
  // FormatVer 1, IsNear 1, IsFar 1, FarSize 4096, Action pull.
  const std::string record = testutil::RecordImage().At(0, {1, 1}).At(50, {1}).Int64At(91, 4096).At(99, {2}).Bytes();
  const std::string content(4096, 'x');
  for (int i = 0; i < files; ++i) {
    WriteFile(harbour + "/" + FileName(i), std::string(4096, 'o'));
    WriteFile(harbour + "/." + FileName(i), record);
    WriteFile(scene.Clouded(FileName(i)), content);
  }
  const std::string trace = scene.Path("trace");
  Ended run = testutil::RunBounded({testutil::FindOnPath("strace"), "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0",
                                     ZU_BINARY, scene.SyntaxFile(), harbour, "--on-error-halt"});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  const std::string n = std::to_string(files);
  EXPECT_NE(run.out.find("Pulled " + n + " / " + n + "."), std::string::npos) << run.out;
  for (int i = 0; i < files; ++i) EXPECT_EQ(ReadFile(harbour + "/" + FileName(i)), content) << FileName(i);

  // "name(arguments) = result"; signals and the exit have no "name(". A
  // sanitizer build's threads yield now and then: not the files' either.
  std::map<std::string, long> calls;
  std::istringstream lines(ReadFile(trace));
  const std::regex callLine(R"(^([a-z0-9_]+)\()");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, callLine) && !IsMemoryCall(match[1]) && match[1] != "sched_yield") {
      ++calls[match[1]];
    }
  }
  return calls;
}

TEST(SystemCalls, ClientPullMakesTheStatedNumberPerFile) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kSmall = 4;
  constexpr int kLarge = 12;
  std::map<std::string, long> extras = CallsOfClientPull(kLarge);
  for (const auto& [name, count] : CallsOfClientPull(kSmall)) extras[name] -= count;
  long total = 0;
  bool whole = true;
  std::ostringstream table;
  for (const auto& [name, extra] : extras) {
    if (extra == 0) continue;
    total += extra;
    whole = whole && extra % (kLarge - kSmall) == 0;
    table << "  " << name << " " << static_cast<double>(extra) / (kLarge - kSmall) << " per file\n";
  }
  EXPECT_TRUE(whole) << "a call that does not come a whole number of times per file:\n" << table.str();
  EXPECT_EQ(total, kCallsPerClientPulledFile * (kLarge - kSmall))
      << static_cast<double>(total) / (kLarge - kSmall) << " calls per file:\n" << table.str();
}

}  // namespace
