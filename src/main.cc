#include "main.h"

#include "about.h"
#include "console.h"
#include "entries.h"

std::string RemoveTrailingSlash(std::string path) {
  // The empty test must precede back(), which is undefined on an empty string. Only one slash
  // goes: "a//" becomes "a/".
  if (path != "/" && !path.empty() && path.back() == '/') path.pop_back();
  return path;
}

int Main(const std::vector<std::string>& args, const BriskoFunc& brisko) {
  const size_t n = args.size();
  if (n == 1 && args[0] == "--about") {
    (void)About();  // never holds an error
    return 0;
  }
  if (n < 2) {
    PrintUsage();
    return 1;
  }
  const std::string syntaxJsonOrMountPath = RemoveTrailingSlash(args[0]);
  const std::string workDirPath = RemoveTrailingSlash(args[1]);

  ErrorHandleType errorHandleType = ErrorHandleType::ErrorHandleRetry;
  if (n == 3) {
    const std::string& option = args[2];
    if (option == "--on-error-retry") {
      errorHandleType = ErrorHandleType::ErrorHandleRetry;
    } else if (option == "--on-error-skip") {
      errorHandleType = ErrorHandleType::ErrorHandleSkip;
    } else if (option == "--on-error-halt") {
      errorHandleType = ErrorHandleType::ErrorHandleHalt;
    } else {
      PrintLine({"Unknown option \"" + option + "\"!"});
      return 1;
    }
  }
  if (n > 3) {
    PrintLine({"Too many options!"});
    return 1;
  }

  CloudClientSyntax cloudClientSyntax;
  std::string mountDirPath;

  Result<bool> modePathIsDirectory = IsDirectory(syntaxJsonOrMountPath);
  if (modePathIsDirectory.error()) {
    PrintError(modePathIsDirectory.error(), "Cannot get info about \"" + syntaxJsonOrMountPath + "\"!");
    return 1;
  }
  if (modePathIsDirectory.value()) {
    mountDirPath = syntaxJsonOrMountPath;
  } else {
    Result<CloudClientSyntax> loaded = LoadClientSyntax(syntaxJsonOrMountPath);
    if (loaded.error()) {
      PrintError(loaded.error(), "Cannot get cloud client syntax from \"" + syntaxJsonOrMountPath + "\"!");
      return 1;
    }
    cloudClientSyntax = loaded.value();
  }

  Result<bool> workIsDir = IsDirectory(workDirPath);
  if (workIsDir.error()) {
    PrintError(workIsDir.error(), "Cannot get info about \"" + workDirPath + "\"!");
    return 1;
  }
  if (!workIsDir.value()) {
    PrintLine({"Cannot work with \"" + workDirPath + "\": not a dir!"});
    return 1;
  }

  Error err = brisko(cloudClientSyntax, mountDirPath, workDirPath, errorHandleType);
  // A stop has nothing more to say: the program's entry ends it.
  if (err.IsStop()) return 1;
  if (err) {
    PrintError(err, "Brisko sank!");
    return 1;
  }
  return 0;
}
