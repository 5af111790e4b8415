// Every system call of a clean run, failed and killed in turn. A small
// harbour holds all four actions, both guards (a push without a near copy,
// a pull without a far copy), a name that begins with "." and a long name.
// Its clean run is traced once; then, for each system call the program
// itself makes after start-up, one run under strace fails that call (EIO,
// and the error most likely for its kind) or kills the program at it,
// and one clean run follows. The end must be the end of a clean run from the
// start, apart from stray side copies, which are named; a faulted run may
// end with status 0 only when every action it left undone printed an
// "Error:" line, and it never dies by a signal of its own. The harbour as its
// own mounted directory is a view of the harbour: there the clean run stops
// before any action, with status 1, and changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "scene.h"
#include "testutil.h"

namespace {

using testscene::Image;
using testscene::SaltFrom;
using e2eharbour::Harbour;
using testutil::Ended;
using faultutil::Tree;
using testutil::ReadFile;
using testutil::WriteFile;

enum class Mode { Mounted, Client, HarbourAsMount };

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::Mounted: return "mounted";
    case Mode::Client: return "client";
    case Mode::HarbourAsMount: return "harbour as its own mounted dir";
  }
  return "";
}

// The files of the harbour: name, action, IsNear, IsFar, whether the near
// and the far copy are there.
struct FileSpec {
  std::string name;
  uint8_t action;
  bool isNear;
  bool isFar;
};

std::vector<FileSpec> Files() {
  return {
      {"push", testscene::kPush, true, true},
      {"pull", testscene::kPull, true, true},
      {"uncloud", testscene::kUncloud, true, true},
      {"annihilate", testscene::kAnnihilate, true, true},
      // A push: a pull killed part way would leave a near copy that the
      // next run reads as a broken record of "dot", and sinks on.
      {".dot", testscene::kPush, true, true},
      {std::string(250, 'L'), testscene::kPull, true, true},
      {"not-near", testscene::kPush, false, true},
      {"not-far", testscene::kPull, true, false},
  };
}

// A copy's bytes. The run takes every entry whose name begins with "." for
// a record: the copies of ".dot" are the 100-byte records, with nothing
// pending, of a file "dot" that has no copies.
std::string Content(const std::string& name, const std::string& side) {
  if (name[0] == '.') {
    const uint8_t fill = side == "near" ? 0x11 : 0x22;
    return Image(1, false, SaltFrom(fill), fill, fill, false, SaltFrom(fill), fill, fill, testscene::kNone);
  }
  return side + " copy of " + name.substr(0, 8);
}

// A fresh harbour, laid out the same way each time, with cp and rm on the
// cloud directory as the clients.
struct World {
  explicit World(Mode worldMode) : mode(worldMode) {
    // The mounted directory is a mount of its own, as the cloud's is.
    if (mode == Mode::Mounted) cloud.emplace(harbour.Mount(), 4096);
    harbour.WriteCpRmSyntax();
    int n = 0;
    for (const FileSpec& f : Files()) {
      ++n;
      WriteFile(harbour.Cryptomen(f.name),
                Image(1, f.isNear, SaltFrom(static_cast<uint8_t>(n)), n, 10 + n, f.isFar,
                      SaltFrom(static_cast<uint8_t>(n + 100)), n + 1, 20 + n, f.action));
      if (f.isNear) WriteFile(harbour.Near(f.name), Content(f.name, "near"));
      if (f.isFar && mode != Mode::HarbourAsMount) {
        WriteFile(harbour.Far(mode == Mode::Mounted, f.name), Content(f.name, "far"));
      }
    }
  }

  std::vector<std::string> Argv() const {
    if (mode == Mode::HarbourAsMount) return Harbour::Program({harbour.Work(), harbour.Work(), "--on-error-skip"});
    return Harbour::Program(harbour.Args(mode == Mode::Mounted));
  }

  Tree State() const { return harbour.State(); }

  // Why the cloud could not be mounted, or "".
  std::string Unusable() const { return cloud ? cloud->Failure() : ""; }

  Harbour harbour;
  std::optional<faultutil::Tmpfs> cloud;
  Mode mode;
};

// The status a clean run ends with.
int CleanStatus(Mode mode) { return mode == Mode::HarbourAsMount ? 1 : 0; }

// One system call of a run: its name and which of the calls of that name
// it is, counted from 1 as strace counts them.
struct Call {
  std::string name;
  int nth;
};

// System calls whose failure says nothing about files: memory, threads,
// clocks, the exit itself.
bool Uninteresting(const std::string& name) {
  static const char* const kNames[] = {"brk",   "mmap",     "munmap",      "mprotect",       "mremap",
                                       "madvise", "futex",  "rt_sigprocmask", "getpid",      "gettid",
                                       "getrandom", "exit_group", "set_robust_list", "rseq", "arch_prctl",
                                       "prlimit64", "clock_gettime", "sched_yield"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// The calls the program makes after start-up, in order: the first one it
// makes itself is the reset of SIGCHLD. failure says why there are none.
std::vector<Call> CallsOfACleanRun(Mode mode, std::string& failure) {
  World world(mode);
  failure = world.Unusable();
  if (!failure.empty()) return {};
  const std::string trace = world.harbour.Path("trace");
  std::vector<std::string> argv{testutil::FindOnPath("strace"), "-o", trace, "-qq"};
  for (const std::string& arg : world.Argv()) argv.push_back(arg);
  Ended traced = testutil::RunBounded(argv, 60);
  if (traced.exitStatus != CleanStatus(mode)) {
    failure = "the clean run under strace ended with status " + std::to_string(traced.exitStatus) + ":\n" +
              traced.out + traced.err;
    return {};
  }
  std::istringstream lines(ReadFile(trace));
  std::map<std::string, int> seen;
  std::vector<Call> calls;
  bool started = false;
  for (std::string line; std::getline(lines, line);) {
    const size_t paren = line.find('(');
    if (paren == std::string::npos || line[0] == '+' || line[0] == '-') continue;
    const std::string name = line.substr(0, paren);
    const int nth = ++seen[name];
    if (!started) {
      started = line.rfind("rt_sigaction(SIGCHLD", 0) == 0;
      continue;
    }
    if (!Uninteresting(name)) calls.push_back({name, nth});
  }
  if (!started) failure = "the trace shows no reset of SIGCHLD";
  return calls;
}

// The error most likely for a call of that kind, besides EIO.
std::string LikelyError(const std::string& name) {
  static const std::map<std::string, std::string> kErrors = {
      {"write", "ENOSPC"},       {"pwrite64", "ENOSPC"},  {"copy_file_range", "ENOSPC"}, {"sendfile", "ENOSPC"},
      {"ftruncate", "ENOSPC"},   {"renameat2", "ENOSPC"}, {"link", "ENOSPC"},            {"linkat", "ENOSPC"},
      {"read", "EINTR"},         {"wait4", "EINTR"},      {"close", "EINTR"},            {"openat", "EACCES"},
      {"unlink", "EACCES"},      {"unlinkat", "EACCES"},  {"rename", "EACCES"},          {"renameat", "EACCES"},
      {"newfstatat", "EACCES"},  {"statx", "EACCES"},     {"getdents64", "EINTR"},       {"clone", "EAGAIN"},
      {"clone3", "EAGAIN"},      {"vfork", "EAGAIN"},     {"rt_sigaction", "EINTR"},     {"fcntl", "EINTR"},
      {"fstat", "EACCES"},       {"mkdirat", "ENOSPC"},
  };
  auto it = kErrors.find(name);
  return it == kErrors.end() ? "" : it->second;
}

// The records of first that a clean run changes or removes, and that still
// stand in state as they stood in first: actions left undone.
int ActionsLeftUndone(const Tree& state, const Tree& first, const Tree& want) {
  int undone = 0;
  for (const FileSpec& f : Files()) {
    const std::string record = "work/." + f.name;
    auto wantIt = want.find(record);
    const bool changes = wantIt == want.end() || wantIt->second != first.at(record);
    auto stateIt = state.find(record);
    if (changes && stateIt != state.end() && stateIt->second == first.at(record)) ++undone;
  }
  return undone;
}

int ErrorLines(const std::string& out) {
  int lines = 0;
  for (size_t at = out.find("Error: "); at != std::string::npos; at = out.find("Error: ", at + 1)) {
    if (at == 0 || out[at - 1] == '\n') ++lines;
  }
  return lines;
}

void Sweep(Mode mode) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = World(mode).Unusable(); !why.empty()) GTEST_SKIP() << why;
  std::string failure;
  const std::vector<Call> calls = CallsOfACleanRun(mode, failure);
  ASSERT_EQ(failure, "");
  ASSERT_FALSE(calls.empty());

  World reference(mode);
  const Tree first = reference.State();
  Ended whole = testutil::RunBounded(reference.Argv(), 60);
  ASSERT_EQ(whole.exitStatus, CleanStatus(mode)) << whole.out;
  const Tree want = reference.State();
  if (mode == Mode::HarbourAsMount) {
    ASSERT_EQ(want, first) << whole.out;
  }

  int runs = 0;
  std::string strays;
  for (size_t index = 0; index < calls.size(); ++index) {
    const Call& call = calls[index];
    std::vector<std::string> faults{"error=EIO", "signal=KILL"};
    if (std::string likely = LikelyError(call.name); !likely.empty()) faults.push_back("error=" + likely);
    for (const std::string& fault : faults) {
      const std::string label = "call " + std::to_string(index) + ": " + call.name + " #" +
                                std::to_string(call.nth) + ", " + fault;
      SCOPED_TRACE(label);
      World world(mode);
      const std::vector<std::string> argv = faultutil::UnderStrace(
          call.name, {"inject=" + call.name + ":" + fault + ":when=" + std::to_string(call.nth)}, world.Argv());

      Ended hit = testutil::RunBounded(argv, 30);
      ++runs;

      ASSERT_FALSE(hit.timedOut) << hit.out;
      if (fault == "signal=KILL") {
        EXPECT_TRUE(hit.signal == SIGKILL || hit.exitStatus == 0 || hit.exitStatus == 1) << hit.out;
      } else {
        // strace passes the program's end on as its own.
        EXPECT_TRUE(hit.exitStatus == 0 || hit.exitStatus == 1) << "status " << hit.exitStatus << "\n" << hit.out;
      }
      if (hit.exitStatus == 0) {
        EXPECT_GE(ErrorLines(hit.out), ActionsLeftUndone(world.State(), first, want)) << hit.out;
      }

      Ended again = testutil::RunBounded(world.Argv(), 30);
      EXPECT_EQ(again.exitStatus, CleanStatus(mode)) << again.out;
      std::string strayLines;
      EXPECT_EQ(faultutil::DifferencesApartFromStrays(world.State(), want, first, &strayLines), "")
          << "faulted run:\n" << hit.out << "clean run after it:\n" << again.out;
      if (!strayLines.empty()) strays += label + ": " + strayLines;
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::cout << ModeName(mode) << ": " << calls.size() << " system calls, " << runs << " faulted runs\n"
            << (strays.empty() ? "no strays\n" : "left apart:\n" + strays);
}

TEST(EverySystemCall, FailedOrKilledInTurnMounted) { Sweep(Mode::Mounted); }

TEST(EverySystemCall, FailedOrKilledInTurnClient) { Sweep(Mode::Client); }

TEST(EverySystemCall, FailedOrKilledInTurnHarbourAsItsOwnMount) { Sweep(Mode::HarbourAsMount); }

}  // namespace
