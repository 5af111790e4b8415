// Pull: carries out a pending pull of one harbour file. The far copy comes
// into the harbour directory, replacing any near copy, and the record then
// says that the near side equals the far side, with no action pending.
#pragma once

#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "error.h"
#include "harbourpaths.h"

// An empty mountDirPath selects client-command mode, in which the old near
// copy is moved aside (PullSideName) while the new one is downloaded: it is
// removed once the download client has succeeded and the new copy is
// flushed to stable storage, and moved back when either fails, so that at
// every moment one whole old copy exists. No move ever replaces anything: a
// side copy is only ever this attempt's own, and the old copy returns only
// to a near path where nothing stands; where something does by then, both
// stay, and the error says where the old copy is kept. One left behind by
// an interrupted run is a stray that no later pull takes up.
//
// heldSideName names the side copy that the harbour run holds for this
// file from an earlier failed attempt ("" for none), and is kept up to date: a
// run makes at most one side copy per file, and an attempt while it holds
// one removes the near path's content instead. Without a side copy the old
// copy is removed; where it can be neither moved nor removed for lack of
// rights, the download goes over it, and a near copy that the client left
// as it was fails the pull. Any other near copy that cannot be cleared fails
// the pull before the download.
//
// A stop signal (SIGTERM, SIGINT, SIGHUP) during the attempt stops the
// client, undoes the attempt as a failed download would, and then ends the
// program by that signal; one that comes once the download has succeeded
// lets the attempt complete first.
//
// A record without a far copy is left alone, and that counts as success.
// On success cryptomenData is changed in place and written back; when the
// write fails it stays changed.
Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           Harbour& harbour, const std::string& cryptomenStr, CryptomenData& cryptomenData,
           std::string& heldSideName);

// One pull with no side copy held before it.
Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           Harbour& harbour, const std::string& cryptomenStr, CryptomenData& cryptomenData);
