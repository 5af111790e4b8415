#include "stops.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

void Noted(int /*sig*/) {}

// A read of a pipe that a timer's signal interrupts again and again while
// the writer takes its time, with a handler installed without SA_RESTART,
// so that each signal makes the read fail with EINTR. In a child of its
// own, since a stop once requested stays requested. The child's exit
// status: 0 for the bytes read, 1 for the read given up with EINTR, 2 for
// anything else.
int ReadThroughInterrupts(Interrupted again, bool stopFirst) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(3);
    struct sigaction note {};
    note.sa_handler = Noted;
    sigemptyset(&note.sa_mask);
    if (::sigaction(SIGALRM, &note, nullptr) != 0) ::_exit(3);
    if (stopFirst) RequestStop(SIGPIPE);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // The timer's signals all go to the reader: the writer blocks them.
    std::thread writer([&] {
      (void)::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
      ::usleep(300 * 1000);
      (void)!::write(fds[1], "x", 1);
    });
    const itimerval every20ms{{0, 20 * 1000}, {0, 20 * 1000}};
    if (::setitimer(ITIMER_REAL, &every20ms, nullptr) != 0) ::_exit(3);
    char byte = 0;
    const ssize_t n = CallAgainIfInterrupted([&] { return ::read(fds[0], &byte, 1); }, again);
    const int readErr = errno;
    const itimerval off{};
    (void)::setitimer(ITIMER_REAL, &off, nullptr);
    writer.join();
    ::_exit(n == 1 && byte == 'x' ? 0 : n < 0 && readErr == EINTR ? 1 : 2);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A call that a signal interrupts is made again, until it succeeds, unless
// a stop is requested and the call is one that a stop ends.
TEST(CallAgainIfInterrupted, IsMadeAgainUnlessAStopEndsIt) {
  struct Case {
    const char* what;
    Interrupted again;
    bool stopFirst;
    int status;
  };
  const Case cases[] = {
      {"made again, no stop", Interrupted::AgainAlways, false, 0},
      {"made again, whatever a stop says", Interrupted::AgainAlways, true, 0},
      {"made again until a stop, none requested", Interrupted::AgainUntilStop, false, 0},
      {"given up once a stop is requested", Interrupted::AgainUntilStop, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadThroughInterrupts(c.again, c.stopFirst), c.status);
  }
}

// The first stop is the one the program ends by; later ones change nothing.
TEST(RequestStop, TheFirstStopStands) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool before = !StopRequested() && StopSignal() == 0;
    NoteStopSignal(SIGINT, true);
    RequestStop(SIGPIPE);
    ::_exit(before && StopRequested() && StopSignal() == SIGINT && StopCameFromTheTerminal() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
