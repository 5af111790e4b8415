#include "brisko.h"

#include <string_view>

#include "annihilate.h"
#include "console.h"
#include "fileio.h"
#include "harbourpaths.h"
#include "pull.h"
#include "push.h"
#include "uncloud.h"

namespace {

struct Counters {
  int push = 0;
  int pull = 0;
  int uncloud = 0;
  int annihilate = 0;
};

// A cryptomen entry's name begins with a dot, whatever kind of entry it is.
constexpr std::string_view CryptomenPrefix = ".";

void PrintUnknownAction(const std::string& cryptomenStr) {
  PrintLine({"\"" + cryptomenStr + "\": unknown action!"});
}

// The entry "..." would name the harbour file "..": the harbour's parent
// directory as a near copy, and ".." handed to a client as a file name. It
// is judged as a record that cannot be read.
bool IsUsableName(const std::string& cryptomenStr) { return cryptomenStr != ".."; }

Result<CryptomenData> ReadRecord(const std::string& workDirPath, const std::string& cryptomenStr) {
  Result<CryptomenData> read =
      IsUsableName(cryptomenStr) ? ReadCryptomenData(CryptomenFilePath(workDirPath, cryptomenStr))
                                 : Result<CryptomenData>{CryptomenData{}, Error("cannot read data from file")};
  if (read.err) {
    PrintFormatted("Error: %s\n", read.err.Text().c_str());
    return {read.value, Error("cannot get cryptomen data from \"." + cryptomenStr + "\"")};
  }
  return read;
}

}  // namespace

Error Brisko(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
             const std::string& workDirPath, ErrorHandleType errorHandleType) {
  return RunHarbour(cloudClientSyntax, mountDirPath, workDirPath, errorHandleType,
                    Actions{Push, Pull, Uncloud, Annihilate});
}

Error RunHarbour(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                 const std::string& workDirPath, ErrorHandleType errorHandleType, const Actions& actions) {
  // The records are read and written back relative to the harbour
  // directory's descriptor.
  DirectoryScope harbourScope(workDirPath);
  // Only the cryptomen entries are kept: both passes pass over every other.
  Result<NameList> listing = ListDirectory(workDirPath, CryptomenPrefix);
  if (listing.err) return Error("cannot get list of files");
  const NameList& fileInfoList = listing.value;

  // First pass: count, carry out nothing.
  Counters totals;
  for (std::string_view name : fileInfoList) {
    const std::string cryptomenStr(name.substr(1));
    Result<CryptomenData> read = ReadRecord(workDirPath, cryptomenStr);
    if (read.err) return read.err;
    switch (read.value.Action) {
      case ActionNone: break;
      case ActionPush: ++totals.push; break;
      case ActionPull: ++totals.pull; break;
      case ActionUncloud: ++totals.uncloud; break;
      case ActionAnnihilate: ++totals.annihilate; break;
      default: PrintUnknownAction(cryptomenStr); break;
    }
  }
  PrintFormatted("Push %d. Pull %d. Uncloud %d. Annihilate %d.\n", totals.push, totals.pull, totals.uncloud,
                 totals.annihilate);

  // Second pass: read each record again and carry out its action.
  Counters done;
  for (std::string_view name : fileInfoList) {
    const std::string cryptomenStr(name.substr(1));
    Result<CryptomenData> read = ReadRecord(workDirPath, cryptomenStr);
    if (read.err) return read.err;
    CryptomenData cryptomenData = read.value;

    Error actionErr;
    bool actionRealDone = false;
    for (;;) {
      const ActionFunc* action = nullptr;
      int* doneCounter = nullptr;
      switch (cryptomenData.Action) {
        case ActionNone: break;
        case ActionPush: action = &actions.Push; doneCounter = &done.push; break;
        case ActionPull: action = &actions.Pull; doneCounter = &done.pull; break;
        case ActionUncloud: action = &actions.Uncloud; doneCounter = &done.uncloud; break;
        case ActionAnnihilate: action = &actions.Annihilate; doneCounter = &done.annihilate; break;
        default: PrintUnknownAction(cryptomenStr); break;
      }
      // Nothing to call: the file passes. After a failed attempt this is an
      // action whose record was brought up to date in memory but could not
      // be written back; its error has been printed once, and the cryptomen
      // file still holds the pending action for a later run.
      if (action == nullptr) break;

      actionErr = (*action)(cloudClientSyntax, mountDirPath, workDirPath, cryptomenStr, cryptomenData);
      if (!actionErr) {
        actionRealDone = true;
        ++*doneCounter;
        break;
      }
      PrintFormatted("Error: %s\n", actionErr.Text().c_str());
      if (errorHandleType == ErrorHandleSkip) break;
      if (errorHandleType == ErrorHandleHalt) {
        return Error("halted on failed action for \"" + cryptomenStr + "\"");
      }
      // ErrorHandleRetry: at once, with the same record.
    }

    if (actionRealDone) {
      PrintFormatted("Pushed %d / %d. Pulled %d / %d. Unclouded %d / %d. Annihilated %d / %d.\n", done.push,
                     totals.push, done.pull, totals.pull, done.uncloud, totals.uncloud, done.annihilate,
                     totals.annihilate);
    }
  }
  return Error();
}
