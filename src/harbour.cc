#include "harbour.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "entries.h"

std::string MountedFarCopyPath(const std::string& mountDirPath, const std::string& cryptomenStr) {
  return mountDirPath + "/" + cryptomenStr;
}

namespace {

// cryptomenStr with the suffix "." + kind (and "." + attempt after the
// first), made a name that is never a record's and fits beside one.
std::string SideName(const std::string& cryptomenStr, const char* kind, int attempt) {
  // 255 bytes is the longest name the usual file systems take; one less,
  // so that the name of a record for the side name fits too and can be
  // looked for.
  constexpr size_t NameMax = 254;
  std::string suffix = std::string(".") + kind;
  if (attempt > 0) suffix.append(".").append(std::to_string(attempt));
  std::string name;
  if (cryptomenStr.empty() || cryptomenStr[0] == '.') name.push_back('_');
  const size_t room = NameMax - name.size() - suffix.size();
  size_t cut = cryptomenStr.size();
  if (cut > room) {
    // Back off over UTF-8 continuation bytes, so that no character is
    // split; a name with no character boundary left to back off to (not
    // UTF-8: a legacy encoding) is cut at the byte limit, since a name
    // of the suffix alone would begin with a dot and read as a record.
    cut = room;
    while (cut > 0 && (static_cast<unsigned char>(cryptomenStr[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = room;
  }
  name.append(cryptomenStr, 0, cut);
  name.append(suffix);
  return name;
}

}  // namespace

std::string DownloadDirName(int attempt) {
  std::string name = "Zurozoz-uvidur-download";
  if (attempt > 0) name.append(".").append(std::to_string(attempt));
  return name;
}

std::string PushNewName(const std::string& cryptomenStr, int attempt) {
  return SideName(cryptomenStr, "push-new", attempt);
}

std::string PullNewName(const std::string& cryptomenStr, int attempt) {
  return SideName(cryptomenStr, "pull-new", attempt);
}

Result<Harbour> Harbour::Open(const std::string& workDirPath) {
  Result<int> dir = OpenDirectoryHandle(workDirPath);
  if (dir.error()) return dir.error();
  return Harbour(workDirPath, dir.value());
}

Result<int> Harbour::Readable() {
  if (!readable_.IsOpen()) {
    Result<int> opened = OpenDirectoryToRead(*workDirPath_);
    if (opened.error()) return opened;
    readable_ = FileDescriptor(opened.value());
  }
  return readable_.Get();
}

Error Harbour::Flush() {
  Result<int> dir = Readable();
  if (dir.error()) return dir.error();
  if (int rc = FlushDirectory(dir.value())) return SystemError("flush", *workDirPath_, rc);
  return Error();
}

namespace {

// Whether a flush failed because the descriptor flushed has died under the
// run, rather than over data: the file system behind it is gone (ENOTCONN:
// a FUSE daemon ended; ENODEV) or no longer knows the directory (ESTALE: an
// NFS handle), while its path may name a live one again.
bool DescriptorHasDied(int flushErr) { return flushErr == ENOTCONN || flushErr == ESTALE || flushErr == ENODEV; }

}  // namespace

Error Harbour::OpenMountedDirForFlushes(const std::string& mountDirPath) {
  int failure = 0;
  Error err = HoldMountedDir(mountDirPath, failure);
  if (failure == EACCES) return err;
  return Error();
}

Error Harbour::HoldMountedDir(const std::string& mountDirPath, int& failure) {
  failure = 0;
  if (mountedDir_.IsOpen() && mountedDirPath_ == mountDirPath) return Error();
  Result<int> opened = OpenDirectoryToRead(mountDirPath, failure);
  // One that may not be read (-wx) can never be flushed, whenever that is
  // found: before the first action that flushes it, or at the flush of an
  // action that Velkora set after the first pass; every further copy or
  // removal would fail the same way, so the run ends with that one error.
  if (failure == EACCES) return Error::StoppingTheRun(opened.error().Text());
  if (opened.error()) return opened.error();
  FileDescriptor dir(opened.value());
  Result<FileIdentity> identity = IdentityOfOpen(dir.Get(), Place(mountDirPath));
  if (identity.error()) return identity.error();
  mountedDir_ = std::move(dir);
  mountedDirPath_ = mountDirPath;
  mountedDirIdentity_ = identity.value();
  return Error();
}

Result<bool> Harbour::ReopenMountedDir() {
  const FileIdentity held = mountedDirIdentity_;
  FileDescriptor dead = std::move(mountedDir_);
  int failure = 0;
  if (Error err = HoldMountedDir(mountedDirPath_, failure)) {
    // The next flush tries the old one again, and reopens again.
    mountedDir_ = std::move(dead);
    return err;
  }
  return mountedDirIdentity_ != held;
}

Error Harbour::FlushMountedDir(const std::string& mountDirPath, const std::string& cryptomenStr,
                               int64_t copiedSize) {
  return FlushMountedDirFor(mountDirPath, cryptomenStr, copiedSize);
}

Error Harbour::FlushMountedDirAfterRemoval(const std::string& mountDirPath, const std::string& cryptomenStr) {
  return FlushMountedDirFor(mountDirPath, cryptomenStr, std::nullopt);
}

Error Harbour::FlushMountedDirFor(const std::string& mountDirPath, const std::string& cryptomenStr,
                                  std::optional<int64_t> copiedSize) {
  int openErr = 0;
  if (Error err = HoldMountedDir(mountDirPath, openErr)) return err;
  int flushErr = FlushDirectory(mountedDir_.Get());
  if (flushErr == 0) return Error();
  if (!DescriptorHasDied(flushErr)) return SystemError("flush", mountDirPath, flushErr);
  Result<bool> another = ReopenMountedDir();
  if (another.error()) return another.error();
  if (another.value()) {
    // What was copied or removed went through the path, to whichever
    // directory it named then: the old mount, perhaps, whose daemon may
    // have died before passing it on. Only what the new one shows counts.
    Result<KindAndStamp> look = KindAndStampOf(Place::InDirectory(mountedDir_.Get(), &mountedDirPath_, cryptomenStr));
    if (look.error()) return look.error();
    const KindAndStamp& far = look.value();
    if (copiedSize && (far.kind != EntryKind::RegularFile || far.stamp.size != *copiedSize)) {
      return Error("flush " + mountDirPath + ": mounted anew without \"" + cryptomenStr + "\" as copied");
    }
    if (!copiedSize && far.kind != EntryKind::Missing) {
      return Error("flush " + mountDirPath + ": mounted anew with \"" + cryptomenStr + "\" still there");
    }
  }
  flushErr = FlushDirectory(mountedDir_.Get());
  if (flushErr != 0) return SystemError("flush", mountDirPath, flushErr);
  return Error();
}

Place Harbour::Record(const std::string& cryptomenStr) const {
  return Entry("." + cryptomenStr);
}

namespace {

// How many new-copy names a mounted copy tries before it copies in place.
constexpr int NewCopyNameAttempts = 100;

}  // namespace

NewCopyName NewCopyNames(const Harbour& harbour, const std::string& cryptomenStr, bool push) {
  return [&harbour, cryptomenStr, push, attempt = 0]() mutable -> Result<std::string> {
    while (attempt < NewCopyNameAttempts) {
      const int n = attempt++;
      const std::string name = push ? PushNewName(cryptomenStr, n) : PullNewName(cryptomenStr, n);
      Result<NameState> record = NameStateOf(harbour.Record(name));
      if (record.error()) return record.error();
      if (record.value() == NameState::TooLong) break;
      if (record.value() == NameState::Free) return name;
    }
    return "";
  };
}
