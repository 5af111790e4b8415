// The spawn floor of a client-mode push: for each of COUNT harbour files,
// the two launches a push makes, with the same argument lists, through a
// bare posix_spawn and waitpid and nothing else.
//   spawn_loop PROGRAM HARBOUR COUNT
// launches, for each name f000000 ... :
//   PROGRAM remove backup/NAME
//   PROGRAM upload HARBOUR/NAME backup/
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harbour_names.h"

extern char** environ;

namespace {

void Launch(char* const* args) {
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args, environ);
  if (rc != 0) {
    std::fprintf(stderr, "spawn_loop: posix_spawn %s: %s\n", args[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("spawn_loop: waitpid");
      std::exit(1);
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "spawn_loop: %s failed\n", args[0]);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: spawn_loop PROGRAM HARBOUR COUNT\n");
    return 2;
  }
  std::string program = argv[1];
  const std::string harbour = argv[2];
  const long count = std::atol(argv[3]);
  std::string remove = "remove";
  std::string upload = "upload";
  std::string backup = "backup/";
  for (long i = 0; i < count; ++i) {
    const std::string name = HarbourName(i, count);
    std::string farName = "backup/" + name;
    std::string nearPath = harbour + "/" + name;
    char* removeArgs[] = {program.data(), remove.data(), farName.data(), nullptr};
    char* uploadArgs[] = {program.data(), upload.data(), nearPath.data(), backup.data(), nullptr};
    Launch(removeArgs);
    Launch(uploadArgs);
  }
  return 0;
}
