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

// The same where a step was yet to come: nothing more is done this run.
Error ChangedBeforeStep(const Place& record) {
  return Error("cryptomen " + record.Path() + " changed meanwhile; left to the next run");
}

// The record of an image this program packed or read as 100 bytes.
CryptomenData RecordOf(const CryptomenImage& image) {
  Result<CryptomenData> record =
      UnpackCryptomenData(std::span<const char>(reinterpret_cast<const char*>(image.data()), image.size()));
  return record.error() ? CryptomenData{} : record.value();
}

}  // namespace

Result<HarbourFile> HarbourFile::Read(const Harbour& harbour, std::string cryptomenStr) {
  HarbourFile file(harbour, std::move(cryptomenStr));
  const Place& record = file.recordPlace_;
  Head head;
  Result<size_t> read = ReadRecordHeadForUpdate(record, head, CryptomenFileSize, file.record_, file.writable_);
  if (read.error()) return Error(CannotReadDataFromFile);
  Result<CryptomenData> unpacked = UnpackCryptomenData(std::span<const char>(head.data(), read.value()));
  if (unpacked.error()) return unpacked.error();
  file.asRead_ = file.cryptomenData = unpacked.value();
  std::copy_n(head.begin(), CryptomenFileSize, file.lastBytes_.begin());
  return file;
}

Result<bool> HarbourFile::Holds(bool& gone) {
  gone = false;
  const Place& record = recordPlace_;
  Result<FileIdentity> identity = IdentityOfOpen(record_.Get(), record);
  if (identity.error()) return identity.error();
  Result<bool> same = EntryIs(record, identity.value());
  if (same.error()) return same;
  if (!same.value()) {
    Result<EntryKind> kind = KindOf(record);
    if (kind.error()) return kind.error();
    gone = kind.value() == EntryKind::Missing;
    return false;
  }
  Head head;
  Result<size_t> read = ReadOpenFileHead(record_.Get(), record, head);
  if (read.error()) return read.error();
  return read.value() == CryptomenFileSize && std::memcmp(lastBytes_.data(), head.data(), CryptomenFileSize) == 0;
}

Error HarbourFile::CheckBeforeStep() {
  // A record that could not be read is not held, and nothing can be
  // checked: the step goes on as the action always did, and the write-back
  // fails.
  if (!record_.IsOpen()) return Error();
  Result<bool> holds = StillHolds();
  if (holds.error()) {
    attemptsOver_ = true;
    return holds.error();
  }
  if (!holds.value()) return ChangedBeforeStep(recordPlace_);
  return Error();
}

CryptomenData HarbourFile::LastWritten() const { return RecordOf(lastBytes_); }

Error HarbourFile::StartOver() {
  claimed_ = false;
  if (Error err = CheckBeforeStep()) return err;
  cryptomenData = LastWritten();
  return Error();
}

Error HarbourFile::ClaimWithout(Side side) {
  if (Error err = CheckBeforeStep()) return err;
  CryptomenData claim = LastWritten();
  bool& flag = side == Side::Near ? claim.IsNear : claim.IsFar;
  if (!flag || !record_.IsOpen()) return Error();
  flag = false;
  // A record this run may not write (read-only, on a read-only file
  // system) is left as it is, and the step goes on as the action always
  // did: its write-back fails later.
  if (Result<int> writable = WritableRecord(); writable.error()) {
    return attemptsOver_ ? ChangedBeforeStep(recordPlace_) : Error();
  }
  const CryptomenImage before = lastBytes_;
  Error err = WriteRecord(claim, Keep::Open);
  if (!err) {
    beforeClaim_ = before;
    claimed_ = true;
    return Error();
  }
  if (attemptsOver_) return ChangedBeforeStep(recordPlace_);
  if (lastBytes_ != before) {
    // Written, but not flushed: nothing has been taken away yet, and the
    // bytes before the claim go back.
    (void)WriteRecord(RecordOf(before), Keep::Open);
  }
  // A record that cannot take its claim cannot take the one a further
  // attempt would write either: as after a write-back that fails, the file
  // waits for the next run, with its error said once.
  attemptsOver_ = true;
  return err;
}

Error HarbourFile::Unclaim() {
  if (!claimed_) return Error();
  claimed_ = false;
  Error err = WriteRecord(RecordOf(beforeClaim_), Keep::Open);
  if (err && attemptsOver_) return ChangedBeforeStep(recordPlace_);
  return err;
}

Result<bool> HarbourFile::StillHolds() {
  if (!record_.IsOpen()) return Error("cryptomen " + recordPlace_.Path() + " is not held");
  bool gone = false;
  Result<bool> holds = Holds(gone);
  if (!holds.error() && !holds.value()) attemptsOver_ = true;
  return holds;
}

Result<int> HarbourFile::WritableRecord() {
  if (writable_) return record_.Get();
  // Read through a descriptor for reading alone: the write opens the file
  // by its name, and goes through only if that is still the file read.
  const Place& record = recordPlace_;
  Result<int> opened = OpenToUpdate(record);
  if (opened.error()) return opened;
  FileDescriptor byName(opened.value());
  Result<FileIdentity> read = IdentityOfOpen(record_.Get(), record);
  if (read.error()) return read.error();
  Result<FileIdentity> now = IdentityOfOpen(byName.Get(), record);
  if (now.error()) return now.error();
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
  if (fd.error()) return fd.error();
  bool gone = false;
  Result<bool> holds = Holds(gone);
  if (holds.error()) return holds.error();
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
    if (kind.error()) return kind.error();
    return kind.value() == EntryKind::Missing ? Error() : ChangedMeanwhile(record);
  }
  bool gone = false;
  Result<bool> holds = Holds(gone);
  if (holds.error()) return holds.error();
  // Velkora, or another run, took it away: what the removal was for.
  if (gone) return Error();
  if (!holds.value()) {
    attemptsOver_ = true;
    return ChangedMeanwhile(record);
  }
  if (Result<bool> removed = RemoveFileIfPresent(record); removed.error()) return removed.error();
  record_ = FileDescriptor();
  writable_ = false;
  return Error();
}
