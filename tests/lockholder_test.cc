// Who holds a lock: the lines of /proc/locks, read as the kernel writes
// them, and a real flock(2) lock found by its holder.
#include "lockholder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testutil.h"

namespace {

// One row of the table: procLocks is passed whole and may hold several lines, and holder is the
// PID expected back, or nullopt where no line names a usable one.
struct LinesCase {
  const char* what;
  std::string procLocks;
  std::optional<long> holder;
};

// The file looked for: device fe:00 (major 254, minor 0), inode 10953138.
constexpr unsigned kMajor = 0xfe;
constexpr unsigned kMinor = 0x00;
// The table also uses 109531380, which starts with these same digits, so a match on the leading
// digits alone would name the wrong file's holder.
constexpr uint64_t kInode = 10953138;

TEST(FlockHolderIn, FindsTheProcessThatTookTheFlockLockOnTheFile) {
  const LinesCase cases[] = {
      {"a flock lock on the file", "1: FLOCK  ADVISORY  WRITE 9442 fe:00:10953138 0 EOF\n", 9442},
      {"a shared flock lock", "1: FLOCK  ADVISORY  READ  9442 fe:00:10953138 0 EOF\n", 9442},
      {"the last line without its newline", "1: FLOCK  ADVISORY  WRITE 9442 fe:00:10953138 0 EOF", 9442},
      {"among other files' locks",
       "1: POSIX  ADVISORY  WRITE 700 00:2f:1234 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 701 fe:00:10953139 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 9442 fe:00:10953138 0 EOF\n"
       "4: OFDLCK ADVISORY  READ  -1 fe:00:77 0 EOF\n",
       9442},
      {"the holder, not its waiter after it",
       "1: FLOCK  ADVISORY  WRITE 9442 fe:00:10953138 0 EOF\n"
       "1: -> FLOCK  ADVISORY  WRITE 9443 fe:00:10953138 0 EOF\n",
       9442},
      {"the holder, not a waiter listed first",
       "1: -> FLOCK  ADVISORY  WRITE 9443 fe:00:10953138 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 9442 fe:00:10953138 0 EOF\n",
       9442},
      {"of two shared holders, the first",
       "1: FLOCK  ADVISORY  READ  9442 fe:00:10953138 0 EOF\n"
       "2: FLOCK  ADVISORY  READ  9444 fe:00:10953138 0 EOF\n",
       9442},
      {"a waiter alone", "1: -> FLOCK  ADVISORY  WRITE 9443 fe:00:10953138 0 EOF\n", std::nullopt},
      {"a POSIX record lock", "1: POSIX  ADVISORY  WRITE 9442 fe:00:10953138 0 EOF\n", std::nullopt},
      {"an OFD record lock", "1: OFDLCK ADVISORY  WRITE -1 fe:00:10953138 0 EOF\n", std::nullopt},
      {"a lease", "1: LEASE  ACTIVE    READ  9442 fe:00:10953138 0 EOF\n", std::nullopt},
      {"another device's minor", "1: FLOCK  ADVISORY  WRITE 9442 fe:01:10953138 0 EOF\n", std::nullopt},
      {"another device's major", "1: FLOCK  ADVISORY  WRITE 9442 08:00:10953138 0 EOF\n", std::nullopt},
      {"another inode that begins alike", "1: FLOCK  ADVISORY  WRITE 9442 fe:00:109531380 0 EOF\n", std::nullopt},
      {"a holder in another PID namespace", "1: FLOCK  ADVISORY  WRITE 0 fe:00:10953138 0 EOF\n", std::nullopt},
      {"a line cut short", "1: FLOCK  ADVISORY  WRITE 9442\n", std::nullopt},
      {"a field that is no number", "1: FLOCK  ADVISORY  WRITE pid fe:00:10953138 0 EOF\n", std::nullopt},
      {"nothing at all", "", std::nullopt},
  };
  for (const LinesCase& c : cases) {
    // Every row fails at the same source line, so the trace is what tells which row it was.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FlockHolderIn(c.procLocks, kMajor, kMinor, kInode), c.holder);
  }
}

// The kernel prints major and minor in hexadecimal, at least two digits
// each, and the inode in decimal.
TEST(FlockHolderIn, ReadsTheDeviceInHexadecimalAndTheInodeInDecimal) {
  const std::string line = "5: FLOCK  ADVISORY  WRITE 31 103:1a5:42 0 EOF\n";
  EXPECT_EQ(FlockHolderIn(line, 0x103, 0x1a5, 42), 31);
  // Decimal 103 is 0x67, so this would match only if the major were read as decimal.
  EXPECT_EQ(FlockHolderIn(line, 103, 0x1a5, 42), std::nullopt);
  // 0x42 is 66, so this would match only if the inode were read as hexadecimal.
  EXPECT_EQ(FlockHolderIn(line, 0x103, 0x1a5, 0x42), std::nullopt);
  // Major 0 is a real value here, printed padded as "00", and must not be taken for a missing
  // field.
  EXPECT_EQ(FlockHolderIn("5: FLOCK  ADVISORY  WRITE 31 00:2f:42 0 EOF\n", 0, 0x2f, 42), 31);
}

// A real lock, taken by this test process on one open of a directory, is
// found through another open of it: this process, by its own name.
TEST(FindFlockHolder, NamesTheProcessHoldingAFlockLock) {
  if (::access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks here: /proc is not mounted";
  testutil::TempDir dir;
  // A flock lock belongs to the open file description, so two separate opens are needed: a dup of
  // held would share its lock.
  const int held = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int other = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GE(other, 0);
  EXPECT_EQ(FindFlockHolder(other).has_value(), false) << "nothing holds it yet";

  // With LOCK_NB a lock held elsewhere fails the test at once instead of hanging it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::optional<LockHolder> holder = FindFlockHolder(other);
  std::string comm = testutil::ReadFile("/proc/self/comm");
  // The kernel ends comm with a newline that the holder's name must not carry; back() on an empty
  // string would be undefined, hence the check before it.
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // This must be an ASSERT, as the next lines dereference holder.
  ASSERT_TRUE(holder.has_value()) << testutil::ReadFile("/proc/locks");
  EXPECT_EQ(holder->pid, static_cast<long>(::getpid()));
  EXPECT_EQ(holder->name, comm);

  // Unlocking while both descriptors stay open means the last lookup differs from the one before
  // only in the lock.
  ASSERT_EQ(::flock(held, LOCK_UN), 0);
  EXPECT_EQ(FindFlockHolder(other).has_value(), false) << "the lock is gone";
  ::close(held);
  ::close(other);
}

}  // namespace
