// One harbour file as the second pass takes it up, held through all of its
// attempts: its name, its record as read, the record's bytes as the attempt
// last read or wrote them, the record's descriptor, and what an attempt set
// aside. The record arbitrates: it is written or removed only while the
// cryptomen path still holds that file with those bytes, so a record that
// Velkora changed, renamed or removed meanwhile keeps Velkora's words.
#pragma once

#include <string>
#include <utility>

#include "cryptomendata.h"
#include "descriptors.h"
#include "error.h"
#include "harbour.h"

class HarbourFile {
 public:
  // A file whose record is not held (none could be read): a write of it
  // fails, and its removal counts as done only where the record is gone.
  HarbourFile(const Harbour& harbour, std::string name)
      : cryptomenStr(std::move(name)), recordPlace_(harbour.Record(cryptomenStr)) {}

  // Reads the file's record to carry out its action, and keeps it open, for
  // reading and writing where the system allows it, else for reading. The
  // reader's errors are those of ReadCryptomenData.
  static Result<HarbourFile> Read(const Harbour& harbour, std::string cryptomenStr);

  // The harbour file's name, and its record as the action changes it.
  std::string cryptomenStr;
  CryptomenData cryptomenData;

  // The record as it was read.
  const CryptomenData& AsRead() const { return asRead_; }
  // Whether this attempt wrote other bytes over the record than were read.
  bool WroteSinceRead() const { return lastBytes_ != PackCryptomenData(asRead_); }

  // Writes the record over the cryptomen file, only while the entry at the
  // cryptomen path is still the file read (same device and inode) and holds
  // the bytes last read or written there, as read again just before the
  // write. Nothing is created. With Keep::Open the record is flushed and
  // stays open for a later write; otherwise it is closed, and a failing
  // close fails the write. A record found changed fails the write
  // ("cryptomen <path> changed meanwhile") and ends the attempts on the file.
  enum class Keep { Open, Closed };
  Error WriteRecord(const CryptomenData& data, Keep keep = Keep::Closed);
  // Removes the cryptomen file under the same check. One that is already
  // gone counts as removed.
  Error RemoveRecord();
  // Whether the cryptomen path still holds the file read, with the bytes
  // last read or written; a record found changed ends the attempts on the
  // file.
  Result<bool> StillHolds();

  // A record found changed since it was read, or a harbour that an attempt
  // had to leave other than the record describes it, ends this run's
  // attempts on the file: the next run takes it up as it then stands.
  bool AttemptsOver() const { return attemptsOver_; }
  void EndAttempts() { attemptsOver_ = true; }

  // The name in the harbour of the side copy that keeps the old near copy
  // while a client-mode pull downloads, "" when there is none.
  std::string sideName;

 private:
  // The descriptor through which a write goes: the one kept, or, where it
  // is open for reading alone, one opened by name now and checked to be
  // the same file.
  Result<int> WritableRecord();
  // The check before a write or a removal, through the record's
  // descriptor: found false when another file, or other bytes, stand at the
  // cryptomen path, or nothing (gone).
  Result<bool> Holds(bool& gone);

  // The cryptomen file's place, made once.
  Place recordPlace_;
  CryptomenData asRead_;
  CryptomenImage lastBytes_{};
  FileDescriptor record_;
  bool writable_ = false;
  bool attemptsOver_ = false;
};
