#include "harbour.h"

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
  if (dir.err) return dir.err;
  return Harbour(workDirPath, dir.value());
}

Result<int> Harbour::Readable() {
  if (!readable_.IsOpen()) {
    Result<int> opened = OpenDirectoryToRead(*workDirPath_);
    if (opened.err) return opened;
    readable_ = FileDescriptor(opened.value());
  }
  return readable_.Get();
}

Error Harbour::Flush() {
  Result<int> dir = Readable();
  if (dir.err) return dir.err;
  if (int rc = FlushDirectory(dir.value())) return SystemError("flush", *workDirPath_, rc);
  return Error();
}

Error Harbour::FlushMountedDir(const std::string& mountDirPath) {
  if (!mountedDir_.IsOpen() || mountedDirPath_ != mountDirPath) {
    Result<int> opened = OpenDirectoryToRead(mountDirPath);
    if (opened.err) return opened.err;
    mountedDir_ = FileDescriptor(opened.value());
    mountedDirPath_ = mountDirPath;
  }
  if (int rc = FlushDirectory(mountedDir_.Get())) return SystemError("flush", mountDirPath, rc);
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
      if (record.err) return record.err;
      if (record.value() == NameState::TooLong) break;
      if (record.value() == NameState::Free) return name;
    }
    return "";
  };
}
