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

// An empty mountDirPath selects client-command mode. There, while the
// download runs, the record says there is no near copy (written and
// flushed before the old copy moves, where the record says there is one),
// and the old near copy waits beside under a side name (PullSideName). The
// attempt then completes (the new copy and its name flushed, the side copy
// gone, the record says pulled) or is undone: the old copy goes back
// over whatever regular file the client left, and the record as read goes
// back. Two cases keep both copies, and the error says where the old one
// is: something other than a regular file stands at the near path, or the
// record changed meanwhile. Where the harbour cannot give a side copy (no
// rights, a name too long, a file system that cannot move without
// replacing, or too little room for both copies) the old copy is removed
// first, and a failed download says so. Where it can be neither moved nor
// removed for lack of rights, the download goes over it, and a near copy
// that the client left as it was fails the pull. A download counts only
// when it leaves a regular file at the near path.
//
// A stop signal (SIGTERM, SIGINT, SIGHUP) during the attempt stops the
// client, undoes the attempt as a failed download would, and then ends the
// program by that signal; one that comes once the download has succeeded
// lets the attempt complete first.
//
// A record without a far copy is left alone, and that counts as success.
// On success the file's record is changed in place and written back
// (HarbourFile::WriteRecord); when the write fails it stays changed.
Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath, Harbour& harbour,
           HarbourFile& harbourFile);
