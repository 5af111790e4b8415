// Pull: carries out a pending pull of one harbour file. The far copy comes
// into the harbour directory, replacing any near copy, and the record then
// says that the near side equals the far side, with no action pending.
#pragma once

#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "error.h"
#include "harbourfile.h"
#include "harbour.h"

// An empty mountDirPath selects client-command mode. Where the download
// template names a directory ("<<DIRPATH>>"), the download goes into one of
// the attempt's own, made in the harbour (DownloadDirName) and reached by
// its descriptor, while the near copy and the record stay as they are.
// Once the client has exited 0, it must have left a regular file there
// under the file's name; that file is flushed, the record checked
// (HarbourFile::CheckBeforeStep), and the file renamed over the near copy,
// or, where none stood, to the near path without replacing anything; then
// the harbour directory is flushed, the directory removed with whatever
// else the client left in it (links as links), and the record written.
// Where the rename may not replace the near copy (a sticky harbour that is
// another's, an immutable file) the file is copied over it in place, under
// a record that claims no near copy meanwhile. Every failure, and a stop,
// removes the directory and all in it, and leaves the near copy and the
// record as they were. "Old not found." is printed where nothing, or a
// directory, stands at the near path: where removing it would have failed.
//
// Without "<<DIRPATH>>", where the harbour cannot hold a directory of ours
// (no rights, read-only, no room or quota, too many links), or where an old
// copy stands and the harbour has less room than the record's FarSize, the
// pull is the old one: the record claims no near copy first
// (HarbourFile::ClaimWithout), the old copy is removed ("Old not found."
// when that fails, for any reason), the download goes into the harbour
// itself, and a failed download says that the old copy was removed.
//
// A stop signal (SIGTERM, SIGINT, SIGHUP) during the attempt stops the
// client, the attempt is undone as a failed download would be, and the
// program then ends by that signal; one that comes once the download has
// succeeded lets the attempt complete first.
//
// A record without a far copy is left alone, and that counts as success.
// On success the file's record is changed in place and written back
// (HarbourFile::WriteRecord); when the write fails it stays changed.
Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath, Harbour& harbour,
           HarbourFile& harbourFile);
