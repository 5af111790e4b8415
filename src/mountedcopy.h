// The copy of a mounted push or pull under the file's record: the one place
// where a mounted copy meets the record's check and its claim.
#pragma once

#include "copyfile.h"
#include "descriptors.h"
#include "error.h"
#include "harbourfile.h"

// Copies src onto dst (CopyFile, with the console's status line and the
// names for a new copy beside), checked and claimed by the record: the
// record is checked before the copy starts and again just before the new
// copy is put in place (HarbourFile::CheckBeforeStep); a record found
// changed stops the copy with nothing put in place. Before a copy in place
// over the copy on that side (the far copy for a push, the near copy for a
// pull), the record is written claiming none there
// (HarbourFile::ClaimWithout). Where such a copy then fails before it has
// changed the old copy, the record as it was goes back; where it fails part
// way, the record keeps claiming less, since the old copy is gone. On
// success the action's own write-back writes the final record. What comes
// back is CopyFile's: the bytes copied and the copy's error.
Copied CopyUnderRecord(const Place& dst, const Place& src, const NewCopyName& newCopyNames, HarbourFile& harbourFile,
                       HarbourFile::Side side);
