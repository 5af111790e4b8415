// The built binary killed with SIGKILL at random moments, clients and all,
// as a crash would stop it, and then run once to its end: the harbour, the
// far copies and the records must come out byte for byte as one run without
// a kill leaves them. The moments are random delays over the length of a
// normal run; the seed is printed with any failure, and ZU_KILL_SEED sets it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "scene.h"
#include "testutil.h"

namespace {

using e2eharbour::Harbour;
using testutil::Ended;
using faultutil::Tree;
using testutil::WriteFile;

constexpr int kKillsPerMode = 100;
// A round starts from the first state, takes at most this many kills, then
// runs to the end and is compared.
constexpr int kKillsPerRound = 8;
// On a loaded machine the runs grow slow: the kills stop after this long,
// however many there were. The count is reported; what is asserted is the
// outcome of every round.
constexpr double kBudgetSeconds = 100;

std::string NameOf(int index, uint8_t action, bool isNear, bool isFar, bool nearThere, bool farThere) {
  static const char* const kActions[] = {"none", "push", "pull", "uncloud", "annihilate"};
  std::string name = "f";
  name += std::to_string(index);
  name += std::string("-") + kActions[action] + "-rec" + (isNear ? "N" : "n") + (isFar ? "F" : "f") + "-has" +
          (nearThere ? "N" : "n") + (farThere ? "F" : "f");
  return name;
}

// size bytes that tell the file and the side apart.
std::string Content(const std::string& name, const std::string& side, size_t size) {
  std::string text;
  const std::string unit = side + " of " + name + "; ";
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

// A harbour of 240 files: every action, with each record's IsNear and IsFar
// and each presence of the near and the far copy, for an empty, a small and
// a larger file. Some actions fail every time (a copy whose source is
// missing), and so are retried by every run alike. The clients are cp and
// rm on the cloud directory.
struct World {
  explicit World(bool isMounted) : mounted(isMounted) {
    // The mounted directory is a mount of its own, as the cloud's is.
    if (mounted) cloud.emplace(harbour.Mount(), 16384);
    harbour.WriteCpRmSyntax();
    int index = 0;
    for (uint8_t action = 0; action <= 4; ++action) {
      for (int bits = 0; bits < 16; ++bits) {
        const bool isNear = bits & 1, isFar = bits & 2, nearThere = bits & 4, farThere = bits & 8;
        for (size_t size : {size_t{0}, size_t{37}, size_t{24000}}) {
          const std::string name = NameOf(index, action, isNear, isFar, nearThere, farThere);
          const int64_t n = index++;
          WriteFile(harbour.Cryptomen(name),
                    testscene::Image(1, isNear, testscene::SaltFrom(static_cast<uint8_t>(n)), n * 10,
                                         static_cast<int64_t>(size), isFar,
                                         testscene::SaltFrom(static_cast<uint8_t>(n + 100)), n * 10 + 1,
                                         static_cast<int64_t>(size) + 1, action));
          if (nearThere) WriteFile(harbour.Near(name), Content(name, "near", size));
          if (farThere) WriteFile(harbour.Far(mounted, name), Content(name, "far", size + 1));
        }
      }
    }
  }

  std::vector<std::string> Argv() const { return Harbour::Program(harbour.Args(mounted)); }

  // The harbour and the far side, each entry under "work/", "mount/" or
  // "cloud/".
  Tree State() const { return harbour.State(); }

  // Why the cloud could not be mounted, or "".
  std::string Unusable() const { return cloud ? cloud->Failure() : ""; }

  Harbour harbour;
  std::optional<faultutil::Tmpfs> cloud;
  bool mounted;
};

uint64_t Seed() {
  const char* text = std::getenv("ZU_KILL_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : 20261215;
}

void KillAndResume(bool mounted) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ZU_KILL_SEED repeats it)");
  std::mt19937_64 random(seed);
  using Clock = std::chrono::steady_clock;

  World reference(mounted);
  if (std::string why = reference.Unusable(); !why.empty()) GTEST_SKIP() << why;
  const Tree first = reference.State();
  const auto startedAt = Clock::now();
  Ended whole = testutil::RunBounded(reference.Argv(), 120);
  const auto runMicros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt).count();
  ASSERT_EQ(whole.exitStatus, 0) << whole.out;
  const Tree want = reference.State();
  ASSERT_NE(want, first);
  for (const auto& [path, bytes] : want) ASSERT_EQ(path.find("Zurozoz-uvidur-download"), std::string::npos) << path;

  const auto budgetEnd = Clock::now() + std::chrono::duration<double>(kBudgetSeconds);
  int kills = 0;
  int rounds = 0;
  while (kills < kKillsPerMode && Clock::now() < budgetEnd) {
    ++rounds;
    World world(mounted);
    // Each killed run gets about as far as its delay, so the next kill is
    // drawn from what is left of a normal run: the kills of a round walk
    // through the whole run at random steps.
    int64_t left = runMicros;
    std::string killedAt;
    for (int k = 0; k < kKillsPerRound && kills < kKillsPerMode && left > runMicros / 20; ++k) {
      const int64_t delay = std::uniform_int_distribution<int64_t>(0, left)(random);
      testutil::Child child(world.Argv());
      ::usleep(static_cast<useconds_t>(delay));
      Ended killed = child.KillGroup();
      if (killed.signal != SIGKILL) break;  // it had ended before the kill
      ++kills;
      left -= delay;
      killedAt += ' ';
      killedAt += std::to_string(delay);
    }
    Ended last = testutil::RunBounded(world.Argv(), 120);
    EXPECT_EQ(last.exitStatus, 0) << last.out;
    // A pull killed during its download leaves its download directory, a
    // stray that no later run takes up or removes. One killed while its
    // record claimed no near copy (a copy in place, a pull into the harbour
    // itself) leaves that record, the pull still pending: where the pull
    // cannot succeed (no far copy), that record stays so, which is what it
    // should say.
    Tree got = world.State();
    for (auto& [path, bytes] : got) {
      auto wanted = want.find(path);
      if (wanted == want.end() || bytes.size() != 100 || wanted->second.size() != 100) continue;
      std::string saysNear = bytes;
      saysNear[1] = '\x01';
      if (bytes[1] == '\0' && bytes[99] == '\x02' && saysNear == wanted->second) bytes = wanted->second;
    }
    EXPECT_EQ(faultutil::DifferencesApartFromStrays(got, want, first), "")
        << "round " << rounds << ", killed after (us):" << killedAt;
    if (::testing::Test::HasFailure()) return;
  }
  std::cout << (mounted ? "mounted" : "client") << " mode: a run takes " << runMicros << " us; " << kills
            << " kills in " << rounds << " rounds, seed " << seed << "\n";
}

TEST(RandomKills, MountedDirectoryModeResumesToTheSameEnd) { KillAndResume(true); }

TEST(RandomKills, ClientCommandModeResumesToTheSameEnd) { KillAndResume(false); }

}  // namespace
