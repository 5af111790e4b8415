// Pull: carries out a pending pull of one harbour file. The far copy comes
// into the harbour directory, replacing any near copy, and the record then
// says that the near side equals the far side, with no action pending.
#pragma once

#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "error.h"

// An empty mountDirPath selects client-command mode, in which the old near
// copy is moved aside (PullSideName) while the new one is downloaded: it is
// removed when the download client succeeds and moved back when it fails, so
// that at every moment one whole old copy exists. The move never replaces
// anything, so a side copy is only ever this attempt's own; one left behind
// by an interrupted run is a stray that no later pull takes up. Without a
// side copy the old copy is removed, and a near copy that can be neither
// moved nor removed fails the pull before the download. A record without a
// far copy is left alone, and that counts as success. On success
// cryptomenData is changed in place and written back; when the write fails
// it stays changed.
Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData);
