#include "process.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>  // strsignal
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "console.h"
#include "stops.h"

extern char** environ;

namespace {

// The client being waited for. Only the handler below and RunProcess touch
// it; the stop itself is noted in stops.cc.
volatile sig_atomic_t runningClient = 0;
// Whether we lead our session: the process a terminal's hang-up goes to
// alone. Set where stops are deferred.
volatile sig_atomic_t leadsSession = 0;

// How many StopsDeferred live; the handler never reads it.
int deferDepth = 0;
// Whether the outermost StopsDeferred has ended with a stop requested.
bool stopDue = false;

constexpr int StopSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction savedActions[std::size(StopSignals)];
// Which of them the outermost StopsDeferred gave our handler, and so has
// to give back their dispositions.
bool installed[std::size(StopSignals)];

// A Ctrl-C or a hang-up that the terminal sent to its foreground process
// group (the kernel as the sender): ours, since it reached us. A hang-up
// goes to the session's leader alone, though, and to the foreground process
// group only once the leader has ended: when we lead the session, it came
// to us alone.
bool SentByTheTerminal(int sig, const siginfo_t* info) {
  if (info == nullptr || info->si_code != SI_KERNEL) return false;
  return sig == SIGINT || (sig == SIGHUP && leadsSession == 0);
}

// Whether the client has had a signal that the terminal sent to our process
// group: only while it is still in that group. One that moved to a group of
// its own (timeout(1) does, and so does a client that runs its own jobs) is
// out of the terminal's reach and gets it from us; one that is gone gets
// nothing. The terminal's foreground group is not asked for (tcgetpgrp):
// without a controlling terminal, and after a hang-up, there is none to ask.
bool HadItFromTheTerminal(pid_t client) {
  const pid_t group = ::getpgid(client);
  return group < 0 || group == ::getpgrp();
}

// Async-signal-safe: it notes the signal and passes it on to the client,
// unless the client has had it already. Everything else is done by normal
// code once the signal is noted.
void NoteStop(int sig, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  const bool fromTerminal = SentByTheTerminal(sig, info);
  NoteStopSignal(sig, fromTerminal);
  if (const auto client = static_cast<pid_t>(runningClient); client > 0) {
    if (!fromTerminal || !HadItFromTheTerminal(client)) ::kill(client, sig);
  }
  errno = savedErrno;
}

// Ends the program by sig, with the queued lines out first: by the default
// action, whatever we did with the signal meanwhile (SIGPIPE is ignored).
[[noreturn]] void EndBySignal(int sig) {
  FlushConsole();
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  // Where the default cannot be had or the signal stays blocked, the exit
  // status still says which signal it was, as a shell reports one.
  if (::sigaction(sig, &byDefault, nullptr) == 0 && ::sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0) ::raise(sig);
  // A signal whose default is to end the program has ended it by now.
  ::_exit(128 + sig);
}

// While a client runs, a stop that came before its pid was known reaches it
// at once.
class ClientRunning {
 public:
  explicit ClientRunning(pid_t pid) {
    runningClient = pid;
    // One from the terminal that came as the client started may or may not
    // have reached it while it was in our group; it is sent only to a client
    // that has left the group by now, which may have missed it.
    if (int sig = StopSignal(); sig != 0 && (!StopCameFromTheTerminal() || !HadItFromTheTerminal(pid))) {
      ::kill(pid, sig);
    }
  }
  ~ClientRunning() { runningClient = 0; }
  ClientRunning(const ClientRunning&) = delete;
  ClientRunning& operator=(const ClientRunning&) = delete;
};

// posix_spawn reports failure as its return value, not in errno.
Error StartError(const std::string& programName, int errnoValue) {
  return Error("start " + programName + ": " + std::strerror(errnoValue));
}

// RunProcess while stops are deferred.
Error RunHeld(const std::string& programName, const std::vector<std::string>& argv) {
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
  // it finds its own children unreaped when it waits for them, and it ends
  // at its file size limit as a program does that expects to. SIGHUP is
  // left alone so that a run under nohup stays under nohup.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &noneBlocked);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&attr,
                                    static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  if (StopRequested()) {
    ::posix_spawnattr_destroy(&attr);
    return Error("start " + programName + ": the program is stopping");
  }
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawnp(&pid, programName.c_str(), nullptr, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return StartError(programName, rc);

  int status = 0;
  {
    ClientRunning running(pid);
    // A client is waited for to its end, a stop or not: it is sent the stop
    // signal, and must be reaped.
    auto wait = [&] { return ::waitpid(pid, &status, 0); };
    if (CallAgainIfInterrupted(wait, Interrupted::AgainAlways) < 0) {
      const int waitErr = errno;
      // A client we cannot wait for must not go on working behind our back:
      // a remove command still running would take the far copy that the
      // upload after it makes. It is ended, and reaped, before the failure
      // is reported. (Without a child to wait for, none is running.)
      if (waitErr != ECHILD) {
        ::kill(pid, SIGKILL);
        (void)CallAgainIfInterrupted(wait, Interrupted::AgainAlways);
      }
      return SystemError("wait", programName, waitErr);
    }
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

}  // namespace

Error RunProcess(const std::string& programName, const std::vector<std::string>& argv) {
  Error err;
  {
    // A stop while the client runs goes on to it; the program stops once
    // the client has ended, where our caller defers no stops itself. No
    // console line is written meanwhile.
    StopsDeferred stopsDeferred(CutShort::NoCall);
    err = RunHeld(programName, argv);
  }
  if (StopIsDue()) return Error::Stop();
  return err;
}

StopsDeferred::StopsDeferred(CutShort cut) {
  if (deferDepth++ > 0) return;
  leadsSession = ::getsid(0) == ::getpid() ? 1 : 0;
  struct sigaction note {};
  note.sa_sigaction = NoteStop;
  note.sa_flags = SA_SIGINFO | (cut == CutShort::NoCall ? SA_RESTART : 0);
  sigemptyset(&note.sa_mask);
  // A disposition that cannot be read or set stays as it is: an ignored
  // signal stays ignored, and one by default ends the program at once, as
  // it does between the files of a run.
  for (size_t i = 0; i < std::size(StopSignals); ++i) {
    installed[i] = ::sigaction(StopSignals[i], nullptr, &savedActions[i]) == 0 &&
                   savedActions[i].sa_handler != SIG_IGN && ::sigaction(StopSignals[i], &note, nullptr) == 0;
  }
}

StopsDeferred::~StopsDeferred() {
  if (--deferDepth > 0) return;
  // One whose disposition cannot be given back keeps our handler, which only
  // notes a stop: the run ends at the next file, as after any stop.
  for (size_t i = 0; i < std::size(StopSignals); ++i) {
    if (installed[i]) (void)::sigaction(StopSignals[i], &savedActions[i], nullptr);
  }
  // From here the program only unwinds to its end.
  if (StopRequested()) stopDue = true;
}

bool StopIsDue() { return stopDue; }

void EndIfStopRequested() {
  // Lines still queued say what was done before the stop: they go out
  // before the program ends.
  if (int sig = StopSignal(); sig != 0) EndBySignal(sig);
}

namespace {

// sig given the disposition handler (SIG_IGN or SIG_DFL), nothing blocked
// while it runs.
Error SetDisposition(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(sig, &action, nullptr) != 0) {
    return SystemError("sigaction", ::strsignal(sig), errno);
  }
  return Error();
}

}  // namespace

Error TurnWriteSignalsIntoErrors() {
  if (Error err = SetDisposition(SIGPIPE, SIG_IGN)) return err;
  return SetDisposition(SIGXFSZ, SIG_IGN);
}

Error PrepareToWaitForClients() {
  // SIG_DFL without SA_NOCLDWAIT: children stay to be waited for.
  return SetDisposition(SIGCHLD, SIG_DFL);
}
