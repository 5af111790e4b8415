#include "actionsteps.h"

#include "clientcommand.h"
#include "console.h"
#include "fileio.h"
#include "harbourpaths.h"

void PrintActionHeading(const std::string& cryptomenStr, std::string_view doing) {
  PrintLine({"\n\"" + cryptomenStr + "\": " + std::string(doing)});
}

Error RunRemoveCommand(const CloudClientSyntax& cloudClientSyntax, const std::string& cryptomenStr) {
  return RunClientCommand(cloudClientSyntax.RemoveAppName, cloudClientSyntax.RemoveCmd,
                          {{PlaceholderFileName, cryptomenStr}});
}

Error RemoveFarCopy(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                    const std::string& cryptomenStr) {
  if (mountDirPath.empty()) return RunRemoveCommand(cloudClientSyntax, cryptomenStr);

  PrintLine({"Removing \"" + cryptomenStr + "\" from mounted dir..."});
  if (Error err = RemoveFile(MountedFarCopyPath(mountDirPath, cryptomenStr))) return err;
  PrintLine({"Done."});
  return Error();
}

Error WriteBackRecord(const std::string& workDirPath, const std::string& cryptomenStr,
                      const CryptomenData& cryptomenData) {
  if (WriteCryptomenData(CryptomenFilePath(workDirPath, cryptomenStr), cryptomenData)) {
    return Error("cannot write cryptomen");
  }
  return Error();
}
