#include "process.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>  // strsignal
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <iterator>

extern char** environ;

namespace {

// The client being waited for, and the first stop signal that reached us
// meanwhile. Only the handler below and RunProcess touch them.
volatile sig_atomic_t runningClient = 0;
volatile sig_atomic_t stopSignal = 0;

constexpr int StopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void PassOnStop(int sig) {
  if (stopSignal == 0) stopSignal = sig;
  if (runningClient > 0) ::kill(static_cast<pid_t>(runningClient), sig);
}

// While a client runs, a request to stop goes on to the client, and we end
// by the same signal once it has ended, before anything is written about
// its work. A signal we ignore (SIGHUP under nohup) stays ignored.
class StopSignalsPassedOn {
 public:
  StopSignalsPassedOn() {
    stopSignal = 0;
    struct sigaction passOn {};
    passOn.sa_handler = PassOnStop;
    sigemptyset(&passOn.sa_mask);
    for (size_t i = 0; i < std::size(StopSignals); ++i) {
      ::sigaction(StopSignals[i], nullptr, &saved_[i]);
      if (saved_[i].sa_handler != SIG_IGN) ::sigaction(StopSignals[i], &passOn, nullptr);
    }
  }
  ~StopSignalsPassedOn() {
    runningClient = 0;
    for (size_t i = 0; i < std::size(StopSignals); ++i) ::sigaction(StopSignals[i], &saved_[i], nullptr);
    if (int sig = stopSignal; sig != 0) ::raise(sig);
  }
  StopSignalsPassedOn(const StopSignalsPassedOn&) = delete;
  StopSignalsPassedOn& operator=(const StopSignalsPassedOn&) = delete;

  // A stop that came before the client's pid was known.
  void Started(pid_t pid) {
    runningClient = pid;
    if (int sig = stopSignal; sig != 0) ::kill(pid, sig);
  }

 private:
  struct sigaction saved_[std::size(StopSignals)];
};

// posix_spawn reports failure as its return value, not in errno.
Error StartError(const std::string& programName, int errnoValue) {
  return Error("start " + programName + ": " + std::strerror(errnoValue));
}

}  // namespace

Error RunProcess(const std::string& programName, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  int rc = ::posix_spawnattr_init(&attr);
  if (rc != 0) return StartError(programName, rc);

  // Ignored signals and the signal mask survive exec. Whatever we or our own
  // parent ignored or blocked, a client must get these as a program started
  // from a shell does: it ends on a broken pipe, on Ctrl-C and on TERM, and
  // it finds its own children unreaped when it waits for them. SIGHUP is
  // left alone so that a run under nohup stays under nohup.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &noneBlocked);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&attr,
                                    static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  StopSignalsPassedOn passOn;
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawnp(&pid, programName.c_str(), nullptr, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return StartError(programName, rc);
  passOn.Started(pid);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError("wait", programName, errno);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return Error("run " + programName + ": killed by signal " + std::to_string(sig) + " (" +
                 ::strsignal(sig) + ")");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error("run " + programName + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return Error();
}

void PrepareToWaitForClients() {
  // SIG_DFL without SA_NOCLDWAIT: children stay to be waited for.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(SIGCHLD, &byDefault, nullptr);
}
