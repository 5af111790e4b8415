#include "actionsteps.h"

#include <map>
#include <utility>

#include "clientcommand.h"
#include "console.h"
#include "fileio.h"
#include "harbourpaths.h"

std::string ActionHeading(const std::string& cryptomenStr, std::string_view doing) {
  return "\n\"" + cryptomenStr + "\": " + std::string(doing);
}

void PrintActionHeading(const std::string& cryptomenStr, std::string_view doing) {
  PrintLine({ActionHeading(cryptomenStr, doing)});
}

Error RunRemoveCommand(const CloudClientSyntax& cloudClientSyntax, const std::string& cryptomenStr,
                       std::string_view linesBefore) {
  return RunClientCommand(cloudClientSyntax.RemoveAppName, cloudClientSyntax.RemoveCmd,
                          {{PlaceholderFileName, cryptomenStr}}, linesBefore);
}

Result<bool> MountShowsHarbour(const std::string& mountDirPath, const std::string& workDirPath) {
  // The answer holds for the run: a mount does not turn into a view of the
  // harbour half way through, and asking costs a file made and removed.
  static std::map<std::pair<std::string, std::string>, bool> known;
  const auto key = std::make_pair(mountDirPath, workDirPath);
  if (auto it = known.find(key); it != known.end()) return {it->second, Error()};
  Result<bool> shows = ShowsEntriesOf(mountDirPath, workDirPath);
  if (!shows.err) known.emplace(key, shows.value);
  return shows;
}

Error RemoveFarCopy(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                    const std::string& workDirPath, const std::string& cryptomenStr, std::string_view linesBefore) {
  if (mountDirPath.empty()) return RunRemoveCommand(cloudClientSyntax, cryptomenStr, linesBefore);

  PrintLine({std::string(linesBefore) + "Removing \"" + cryptomenStr + "\" from mounted dir..."});
  const std::string farPath = MountedFarCopyPath(mountDirPath, cryptomenStr);
  const std::string nearPath = NearCopyPath(workDirPath, cryptomenStr);
  // A mounted directory that is the harbour itself, or reaches the harbour
  // file through a link, would make the removal take the near copy.
  Result<bool> same = IsSameFile(farPath, nearPath);
  if (same.err) return same.err;
  if (!same.value) same = MountShowsHarbour(mountDirPath, workDirPath);
  if (same.err) return same.err;
  if (same.value) return Error("remove " + farPath + ": same file as " + nearPath);
  // A far copy already gone is what a run killed between the removal and
  // the write-back leaves behind; the action completes now.
  if (Error err = RemoveFileIfPresent(farPath).err) return err;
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
