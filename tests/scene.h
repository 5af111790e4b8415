// The scene of the actions' tests and of the built binary's: a harbour
// directory, a mounted directory, a fake cloud behind stand-in client
// programs that log their calls, the images of sample records put together
// by hand, a harbour file with a pending action laid out in one step
// (Scene::Pending), an action called as the harbour run calls it (Call), and
// the lines a run with one pending action prints.
//
// The unit tests and the end-to-end tests both link the program's modules;
// only what names the program's own types (records, syntaxes, the harbour
// handle) is templated, so that the end-to-end tests, which compare what the
// binary leaves with these images, never depend on those types.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "console.h"
#include "testutil.h"

namespace testscene {

using SaltBytes = std::array<uint8_t, 32>;
using testutil::SaltFrom;

// The image of a cryptomen file from its fields, each put at its offset by
// hand: integers little-endian, booleans 1 or 0.
inline std::string Image(uint8_t formatVer, bool isNear, const SaltBytes& nearSalt, int64_t nearTime,
                         int64_t nearSize, bool isFar, const SaltBytes& farSalt, int64_t farTime, int64_t farSize,
                         uint8_t action) {
  return testutil::RecordImage()
      .At(0, {formatVer})
      .At(1, {static_cast<uint8_t>(isNear ? 1 : 0)})
      .At(2, nearSalt)
      .Int64At(34, nearTime)
      .Int64At(42, nearSize)
      .At(50, {static_cast<uint8_t>(isFar ? 1 : 0)})
      .At(51, farSalt)
      .Int64At(83, farTime)
      .Int64At(91, farSize)
      .At(99, {action})
      .Bytes();
}

// The image of a record with the program's field names (CryptomenData).
template <class Record>
std::string ImageOf(const Record& r) {
  return Image(r.FormatVer, r.IsNear, r.NearSalt, r.NearTime, r.NearSize, r.IsFar, r.FarSalt, r.FarTime, r.FarSize,
               r.Action);
}

// Every entry directly in dir, by name, with its bytes; a directory
// shows as "<dir>".
using Files = std::map<std::string, std::string>;
inline Files Snapshot(const std::string& dir) {
  Files files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    files[name] = it->is_directory(ec) ? "<dir>" : testutil::ReadFile(it->path().string());
  }
  return files;
}

// The values of the sample records: salts that count up from different
// bytes, a negative time and sizes whose every byte differs.
inline const SaltBytes kNearSalt = SaltFrom(0x10);
inline const SaltBytes kFarSalt = SaltFrom(0xA0);
inline constexpr uint8_t kFormatVer = 0xC3;

// The action codes, written out by hand as the record's last byte holds
// them, so that a renumbered action in the program shows.
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kPush = 1;
inline constexpr uint8_t kPull = 2;
inline constexpr uint8_t kUncloud = 3;
inline constexpr uint8_t kAnnihilate = 4;
inline constexpr int64_t kNearTime = -2;
inline constexpr int64_t kNearSize = 0x0102030405060708;
inline constexpr int64_t kFarTime = 1700000000123;
inline constexpr int64_t kFarSize = 513;

// The image of a record holding the sample values on both sides, but for
// a record without a far copy, whose far side is cleared (zeros), as
// Velkora and a finished uncloud leave it: a far side that is not cleared
// under IsFar 0 says a far copy's removal was under way.
inline std::string SampleImage(bool isNear, bool isFar, uint8_t action) {
  if (!isFar) return Image(kFormatVer, isNear, kNearSalt, kNearTime, kNearSize, false, SaltBytes{}, 0, 0, action);
  return Image(kFormatVer, isNear, kNearSalt, kNearTime, kNearSize, true, kFarSalt, kFarTime, kFarSize, action);
}

// The image of the sample record with its far copy's claim cleared and
// every other byte as it was: what a record says while a far copy may be
// away (a push's remove command, a far copy's removal).
inline std::string WithoutFarClaim(bool isNear, uint8_t action) {
  return Image(kFormatVer, isNear, kNearSalt, kNearTime, kNearSize, false, kFarSalt, kFarTime, kFarSize, action);
}

// The same record with the program's field names (CryptomenData).
template <class Record>
Record SampleRecord(bool isNear, bool isFar, uint8_t action) {
  Record r;
  r.FormatVer = kFormatVer;
  r.IsNear = isNear;
  r.NearSalt = kNearSalt;
  r.NearTime = kNearTime;
  r.NearSize = kNearSize;
  r.IsFar = isFar;
  if (isFar) {
    r.FarSalt = kFarSalt;
    r.FarTime = kFarTime;
    r.FarSize = kFarSize;
  }
  r.Action = action;
  return r;
}

// A sample record once its action is done. A push: both sides hold the near
// side's values. A pull: both sides hold the far side's values. An uncloud:
// the near side as it was, the far side all zeros. Nothing pending after any.
inline const std::string kAfterPush =
    Image(kFormatVer, true, kNearSalt, kNearTime, kNearSize, true, kNearSalt, kNearTime, kNearSize, 0);
inline const std::string kAfterPull =
    Image(kFormatVer, true, kFarSalt, kFarTime, kFarSize, true, kFarSalt, kFarTime, kFarSize, 0);
inline const std::string kAfterUncloud =
    Image(kFormatVer, true, kNearSalt, kNearTime, kNearSize, false, SaltBytes{}, 0, 0, 0);

// The record of SampleImage(true, true, action) once the action is done.
inline std::string Done(uint8_t action) {
  switch (action) {
    case kPush: return kAfterPush;
    case kPull: return kAfterPull;
    case kUncloud: return kAfterUncloud;
    default: return "<no record>";
  }
}

// The action's name, for the traces of a failure.
inline const char* ActionName(uint8_t action) {
  static const char* const kNames[] = {"none", "push", "pull", "uncloud", "annihilate"};
  return action <= kAnnihilate ? kNames[action] : "unknown";
}

inline std::string ModeName(bool mounted) { return mounted ? "mounted" : "client"; }

// The totals line of a run with one pending action.
inline std::string TotalsOne(uint8_t action) {
  char line[80];
  std::snprintf(line, sizeof line, "Push %d. Pull %d. Uncloud %d. Annihilate %d.\n", action == kPush,
                action == kPull, action == kUncloud, action == kAnnihilate);
  return line;
}

// The progress line after the one pending action is done.
inline std::string ProgressOne(uint8_t action) {
  const int push = action == kPush, pull = action == kPull, uncloud = action == kUncloud,
            annihilate = action == kAnnihilate;
  char line[128];
  std::snprintf(line, sizeof line, "Pushed %d / %d. Pulled %d / %d. Unclouded %d / %d. Annihilated %d / %d.\n",
                push, push, pull, pull, uncloud, uncloud, annihilate, annihilate);
  return line;
}

// The heading of a file's action.
inline std::string Heading(const std::string& fileName, uint8_t action) {
  static const char* const kDoing[] = {"", "pushing...", "pulling...", "unclouding...", "annihilating..."};
  return "\n\"" + fileName + "\": " + kDoing[action] + "\n";
}

// The heading of file "f"'s action.
inline std::string HeadingF(uint8_t action) { return Heading("f", action); }

// The directory a client-mode pull downloads into, first choice, in the
// harbour $W.
inline constexpr char kDownloadDir[] = "$W/Zurozoz-uvidur-download";

// The lines of a run with the one pending pull of file "f" in client mode
// (the scene's cloud-client), up to the echo line of the download, which
// names the pull's own directory.
inline std::string ClientPullLines(bool oldFound) {
  return TotalsOne(kPull) + HeadingF(kPull) + "Removing old (if any)...\n" + (oldFound ? "" : "Old not found.\n") +
         "Downloading new...\n> $B/cloud-client get f " + kDownloadDir + "\n";
}

// What stands beside a pending record (Scene::Pending): the near copy's
// bytes and the far copy's, each std::nullopt where there is none, the far
// copy in the mounted directory or in the cloud, and the sides the record
// claims (both unless told otherwise; a guard may say otherwise than the
// copies do).
struct Copies {
  std::optional<std::string> near = std::nullopt;
  std::optional<std::string> far = std::nullopt;
  bool mounted = true;
  bool isNear = true;
  bool isFar = true;
};

// The templates the stand-in client understands.
inline constexpr char kUploadCmd[] = "put <<FILEPATH>>";
inline constexpr char kDownloadCmd[] = "get <<FILENAME>> <<DIRPATH>>";
inline constexpr char kRemoveCmd[] = "rm <<FILENAME>>";

// A temporary directory holding:
//   work/   the harbour directory (its name can be chosen)
//   mount/  the mounted directory
//   cloud/  what the stand-in clients upload to, download from, remove from
//   bin/    the stand-in clients: upload-client, download-client,
//           remove-client, cloud-client for all three, and those
//           that a test adds
//   log     one line per client call: its name, then each argument in []
// A client fails with status N, doing nothing, while the file fail-<name>
// holds N.
class Scene {
 public:
  // workName: the harbour directory's name, "work" unless a test needs odd
  // characters in the harbour path.
  explicit Scene(const std::string& workName = "work") : workName_(workName) {
    for (const std::string& sub : {workName_, std::string("mount"), std::string("cloud"), std::string("bin")}) {
      testutil::MakeDir(dir_ / sub);
    }
    for (const char* name : {"upload-client", "download-client", "remove-client", "cloud-client"}) AddClient(name);
  }

  // One more stand-in client, at App(name).
  void AddClient(const std::string& name) const { testutil::WriteExecutable(App(name), ClientScript()); }

  // A syntax file, syntax.json, naming appName for all three operations with
  // the templates the stand-in client understands; its path.
  std::string WriteSyntaxFile(const std::string& appName) const {
    const std::string path = Path("syntax.json");
    testutil::WriteFile(path, std::string("{\"AppName\": \"") + appName + "\", \"UploadCmd\": \"" + kUploadCmd +
                                  "\", \"DownloadCmd\": \"" + kDownloadCmd + "\", \"RemoveCmd\": \"" + kRemoveCmd +
                                  "\"}");
    return path;
  }

  // The directory that holds all of the scene.
  std::string Root() const { return dir_.Path(); }
  std::string Work() const { return dir_ / workName_; }
  std::string Mount() const { return dir_ / "mount"; }
  std::string Cloud() const { return dir_ / "cloud"; }
  std::string App(const std::string& name) const { return dir_ / ("bin/" + name); }
  std::string Path(const std::string& name) const { return dir_ / name; }

  std::string Near(const std::string& fileName) const { return Work() + "/" + fileName; }
  std::string Cryptomen(const std::string& fileName) const { return Work() + "/." + fileName; }
  std::string Mounted(const std::string& fileName) const { return Mount() + "/" + fileName; }
  std::string Clouded(const std::string& fileName) const { return Cloud() + "/" + fileName; }
  // Where the far copy lives in the one mode or the other.
  std::string Far(bool mounted, const std::string& fileName) const {
    return mounted ? Mounted(fileName) : Clouded(fileName);
  }

  // The text with $W, $M and $B replaced by the harbour, mounted and client
  // directories, for expected lines and logs written as they read.
  std::string Expand(std::string text) const {
    const std::pair<std::string, std::string> marks[] = {{"$W", Work()}, {"$M", Mount()}, {"$B", dir_ / "bin"}};
    for (const auto& [mark, value] : marks) text = testutil::ReplaceAll(text, mark, value);
    return text;
  }

  // A harbour file with a pending action, laid out in one step: its record,
  // the sample record (SampleImage) with the sides copies claims and the
  // action's code (any code: none, or one the program does not know, lays
  // out a file that is not carried out), and the copies that stand. The
  // record's bytes as written.
  std::string Pending(const std::string& fileName, uint8_t action, const Copies& copies = {}) const {
    const std::string image = SampleImage(copies.isNear, copies.isFar, action);
    testutil::WriteFile(Cryptomen(fileName), image);
    if (copies.near) testutil::WriteFile(Near(fileName), *copies.near);
    if (copies.far) testutil::WriteFile(Far(copies.mounted, fileName), *copies.far);
    return image;
  }

  // The same, and the record as the run holds it in memory, with the
  // program's field names (CryptomenData).
  template <class Record>
  Record PendingRecord(const std::string& fileName, uint8_t action, const Copies& copies = {}) const {
    (void)Pending(fileName, action, copies);
    return SampleRecord<Record>(copies.isNear, copies.isFar, action);
  }

  void FailClient(const std::string& name, int status) const {
    testutil::WriteFile(dir_ / ("fail-" + name), std::to_string(status));
  }
  // The calls the clients logged, "" when there were none.
  std::string Log() const {
    return testutil::Exists(dir_ / "log") ? testutil::ReadFile(dir_ / "log") : "";
  }

  // The three-program syntax, for records with the program's field names
  // (CloudClientSyntax).
  template <class Syntax>
  Syntax ClientSyntax() const {
    Syntax syntax;
    syntax.UploadAppName = App("upload-client");
    syntax.DownloadAppName = App("download-client");
    syntax.RemoveAppName = App("remove-client");
    syntax.UploadCmd = kUploadCmd;
    syntax.DownloadCmd = kDownloadCmd;
    syntax.RemoveCmd = kRemoveCmd;
    return syntax;
  }

 private:
  std::string ClientScript() const {
    const std::string d = "'" + dir_.Path() + "'";
    return "#!/bin/sh\n"
           "me=$(basename \"$0\")\n"
           "{ printf '%s' \"$me\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " + d + "/log\n"
           "if [ -f " + d + "/fail-\"$me\" ]; then exit \"$(cat " + d + "/fail-\"$me\")\"; fi\n"
           "case \"$1\" in\n"
           "  put) cp \"$2\" " + d + "/cloud/ 2>/dev/null ;;\n"
           "  get) cp " + d + "/cloud/\"$2\" \"$3/$2\" 2>/dev/null ;;\n"
           "  rm) rm " + d + "/cloud/\"$2\" 2>/dev/null ;;\n"
           "  *) exit 99 ;;\n"
           "esac\n";
  }

  testutil::TempDir dir_;
  std::string workName_;
};

// An action's error and the lines it printed.
template <class Err>
struct Called {
  Err err;
  std::string out;
};

// Calls the action as the harbour run does, in mounted-directory mode (an
// empty syntax) or in client-command mode (the scene's three clients), and
// writes out what it queued, as the run does at the end of an action.
// The harbour is opened, and the file's record read and held, as the run
// does it (where it can be read); the action works on record, which holds the record as it
// leaves it in memory afterwards.
template <class Err, class Syntax, class Harbour, class File, class Record>
Called<Err> Call(Err (*action)(const Syntax&, const std::string&, Harbour&, File&), const Scene& scene,
                 bool mounted, const std::string& fileName, Record& record) {
  const Syntax syntax = mounted ? Syntax{} : scene.ClientSyntax<Syntax>();
  auto opened = Harbour::Open(scene.Work());
  if (opened.error()) return {opened.error(), ""};
  Harbour& harbour = opened.value();
  // A record that cannot be read is not held: its write-back fails.
  auto read = File::Read(harbour, fileName);
  File file = read.error() ? File(harbour, fileName) : std::move(read.value());
  file.cryptomenData = record;
  testutil::StdoutCapture capture;
  Err err = action(syntax, mounted ? scene.Mount() : "", harbour, file);
  FlushConsole();
  record = file.cryptomenData;
  return {err, capture.Finish()};
}

}  // namespace testscene
