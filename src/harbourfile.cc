#include "harbourfile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "entries.h"

namespace {

// One byte more than a record holds tells a longer file without reading it
// whole.
using Head = std::array<char, CryptomenFileSize + 1>;

Error ChangedMeanwhile(const Place& record) { return Error("cryptomen " + record.Path() + " changed meanwhile"); }

}  // namespace

Result<HarbourFile> HarbourFile::Read(const Harbour& harbour, std::string cryptomenStr) {
  HarbourFile file(harbour, std::move(cryptomenStr));
  const Place& record = file.recordPlace_;
  Head head;
  Result<size_t> read = ReadFileHeadForUpdate(record, head, file.record_, file.writable_);
  if (read.err) return Error(CannotReadDataFromFile);
  Result<CryptomenData> unpacked = UnpackCryptomenData(std::span<const char>(head.data(), read.value()));
  if (unpacked.err) return unpacked.err;
  file.asRead_ = file.cryptomenData = unpacked.value();
  std::copy_n(head.begin(), CryptomenFileSize, file.lastBytes_.begin());
  return file;
}

Result<bool> HarbourFile::Holds(bool& gone) {
  gone = false;
  const Place& record = recordPlace_;
  Result<FileIdentity> identity = IdentityOfOpen(record_.Get(), record);
  if (identity.err) return identity.err;
  Result<bool> same = EntryIs(record, identity.value());
  if (same.err) return same;
  if (!same.value()) {
    Result<EntryKind> kind = KindOf(record);
    if (kind.err) return kind.err;
    gone = kind.value() == EntryKind::Missing;
    return false;
  }
  Head head;
  Result<size_t> read = ReadOpenFileHead(record_.Get(), record, head);
  if (read.err) return read.err;
  return read.value() == CryptomenFileSize && std::memcmp(lastBytes_.data(), head.data(), CryptomenFileSize) == 0;
}

Error HarbourFile::CheckBeforeStep() {
  Result<bool> holds = StillHolds();
  if (holds.err) {
    attemptsOver_ = true;
    return holds.err;
  }
  if (!holds.value()) return Error("cryptomen " + recordPlace_.Path() + " changed meanwhile; left to the next run");
  return Error();
}

Error HarbourFile::ClaimWithout(Side side) {
  if (Error err = CheckBeforeStep()) return err;
  Result<CryptomenData> last =
      UnpackCryptomenData(std::span<const char>(reinterpret_cast<const char*>(lastBytes_.data()), lastBytes_.size()));
  if (last.err) return last.err;
  CryptomenData claim = last.value();
  bool& flag = side == Side::Near ? claim.IsNear : claim.IsFar;
  if (!flag) return Error();
  flag = false;
  const CryptomenImage before = lastBytes_;
  Error err = WriteRecord(claim, Keep::Open);
  if (!err) {
    beforeClaim_ = before;
    claimed_ = true;
    return Error();
  }
  if (attemptsOver_) return err;
  if (lastBytes_ != before) {
    // Written, but not flushed: nothing has been taken away yet, and the
    // bytes before the claim go back.
    Result<CryptomenData> back =
        UnpackCryptomenData(std::span<const char>(reinterpret_cast<const char*>(before.data()), before.size()));
    if (!back.err) (void)WriteRecord(back.value(), Keep::Open);
    return err;
  }
  // Not written (a record this run may not write): the step goes on, as
  // the action always did.
  return Error();
}

Error HarbourFile::Unclaim() {
  if (!claimed_) return Error();
  Result<CryptomenData> back =
      UnpackCryptomenData(std::span<const char>(reinterpret_cast<const char*>(beforeClaim_.data()), beforeClaim_.size()));
  if (back.err) return back.err;
  if (Error err = WriteRecord(back.value(), Keep::Open)) return err;
  claimed_ = false;
  return Error();
}

Result<bool> HarbourFile::StillHolds() {
  if (!record_.IsOpen()) return Error("cryptomen " + recordPlace_.Path() + " is not held");
  bool gone = false;
  Result<bool> holds = Holds(gone);
  if (!holds.err && !holds.value()) attemptsOver_ = true;
  return holds;
}

Result<int> HarbourFile::WritableRecord() {
  if (writable_) return record_.Get();
  // Read through a descriptor for reading alone: the write opens the file
  // by its name, and goes through only if that is still the file read.
  const Place& record = recordPlace_;
  Result<int> opened = OpenToUpdate(record);
  if (opened.err) return opened;
  FileDescriptor byName(opened.value());
  Result<FileIdentity> read = IdentityOfOpen(record_.Get(), record);
  if (read.err) return read.err;
  Result<FileIdentity> now = IdentityOfOpen(byName.Get(), record);
  if (now.err) return now.err;
  if (!(read.value() == now.value())) {
    attemptsOver_ = true;
    return ChangedMeanwhile(record);
  }
  record_ = std::move(byName);
  writable_ = true;
  return record_.Get();
}

Error HarbourFile::WriteRecord(const CryptomenData& data, Keep keep) {
  const Place& record = recordPlace_;
  if (!record_.IsOpen()) return ChangedMeanwhile(record);
  Result<int> fd = WritableRecord();
  if (fd.err) return fd.err;
  bool gone = false;
  Result<bool> holds = Holds(gone);
  if (holds.err) return holds.err;
  if (!holds.value()) {
    attemptsOver_ = true;
    return ChangedMeanwhile(record);
  }
  const CryptomenImage image = PackCryptomenData(data);
  if (Error err = WriteOver(fd.value(), record, image)) return err;
  lastBytes_ = image;
  if (keep == Keep::Open) {
    if (int flushErr = FlushFile(fd.value()); flushErr != 0) return SystemError("flush", record.Path(), flushErr);
    return Error();
  }
  writable_ = false;
  if (int closeErr = record_.Close(); closeErr != 0) return SystemError("close", record.Path(), closeErr);
  return Error();
}

Error HarbourFile::RemoveRecord() {
  const Place& record = recordPlace_;
  if (!record_.IsOpen()) {
    Result<EntryKind> kind = KindOf(record);
    if (kind.err) return kind.err;
    return kind.value() == EntryKind::Missing ? Error() : ChangedMeanwhile(record);
  }
  bool gone = false;
  Result<bool> holds = Holds(gone);
  if (holds.err) return holds.err;
  // Velkora, or another run, took it away: what the removal was for.
  if (gone) return Error();
  if (!holds.value()) {
    attemptsOver_ = true;
    return ChangedMeanwhile(record);
  }
  if (Result<bool> removed = RemoveFileIfPresent(record); removed.err) return removed.err;
  record_ = FileDescriptor();
  writable_ = false;
  return Error();
}
