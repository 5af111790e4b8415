// One harbour file as the second pass takes it up, held through all of its
// attempts: its name, its record as read, the record's bytes as the attempt
// last read or wrote them, the record's descriptor, and the bytes before a
// claim that may still go back. The record arbitrates: it is written or
// removed only while the cryptomen path still holds that file with those
// bytes, so a record that Velkora changed, renamed or removed meanwhile
// keeps Velkora's words.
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

  // The check before each step that acts (a removal, an upload, a download,
  // a copy put in place) and before each further attempt: no error while
  // the cryptomen path still holds the file read, with the bytes last read
  // or written, as the write-back checks it. Otherwise the error "cryptomen
  // <path> changed meanwhile; left to the next run", or the look's own error
  // where it cannot decide; either ends the attempts on the file, and
  // nothing may follow but removing what the attempt made. A record not
  // held (none could be read) has nothing to check, and passes.
  Error CheckBeforeStep();

  // The record as this run last read or wrote it on the disk: where a
  // further attempt starts from.
  CryptomenData LastWritten() const;
  // Before each further attempt on the file: the check before a step
  // (CheckBeforeStep), then the record in memory becomes the record last
  // read or written (LastWritten), a claim a failed attempt kept
  // included. A claim not yet taken back is no longer this attempt's.
  Error StartOver();

  // The copy a step may take away or overwrite.
  enum class Side { Near, Far };
  // Before a step that takes away or overwrites the copy the record claims
  // on that side: the record as last read or written, with that side's flag
  // cleared (every other byte as it was, the action too), is written over
  // the cryptomen file and flushed, under the write-back's check, and kept
  // open. A record that claims no copy there is only checked. A record that
  // cannot be opened for writing (read-only), or is not held, is left as it
  // is and the step may go on, as the action always did: its write-back
  // fails later. A record found changed ("cryptomen <path> changed
  // meanwhile; left to the next run"), a look that cannot decide, a write
  // that fails, or a claim written but not flushed (the bytes before it then
  // go back) fails the claim, ends the attempts on the file, and the step
  // must not be taken. The rule the actions follow with it is written once,
  // in actionframe (StepUnderClaim).
  Error ClaimWithout(Side side);
  // Whether the last claim was written and may still be taken back.
  bool Claimed() const { return claimed_; }
  // The claim stands from here (a step began that may have taken the copy
  // away): Unclaim no longer takes it back.
  void KeepClaim() { claimed_ = false; }
  // Where the step failed before it changed anything: the bytes the record
  // held before the claim go back, flushed, under the same check (a record
  // found changed keeps its words: "cryptomen <path> changed meanwhile;
  // left to the next run", and the attempts end). Nothing is written where
  // no claim was.
  Error Unclaim();

  // A record found changed since it was read, or a harbour that an attempt
  // had to leave other than the record describes it, ends this run's
  // attempts on the file: the next run takes it up as it then stands.
  bool AttemptsOver() const { return attemptsOver_; }
  void EndAttempts() { attemptsOver_ = true; }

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
  // The bytes the record held before the claim that is written now.
  CryptomenImage beforeClaim_{};
  bool claimed_ = false;
};
