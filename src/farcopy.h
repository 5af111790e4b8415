// The far copy's removal, for uncloud and annihilate in either mode, and for
// a client-mode push the remove command that clears the way for its upload;
// in mounted mode with the check, at each removal, that the mounted
// directory is no view of the harbour.
#pragma once

#include <string>

#include "cloudclientsyntax.h"
#include "error.h"
#include "cryptomendata.h"
#include "harbour.h"
#include "harbourfile.h"

// Runs the remove command on the file's far copy (client-command mode); the
// client runner prints the echo line.
Error RunRemoveCommand(const CloudClientSyntax& cloudClientSyntax, const std::string& cryptomenStr);

// Whether a client command's error says the client never started (not
// found, not executable, a stop requested first: RunProcess's "start
// <program>: <reason>"), so that it changed nothing in the cloud.
bool NeverStarted(const Error& clientErr);

// Stops the run where the mounted directory shows the harbour record named
// recordName (cryptomen file name, dot and all): the record itself, or a
// regular file of its bytes, in the mounted directory under the same name
// means that the mounted directory is a view of the harbour, and the error
// "mounted dir <M> shows harbour dir <W>: same directory" stops the run
// (Error::StopsTheRun). A record that has a record of its own ("." +
// recordName) is a harbour file as well, whose far copy may rightly hold
// its bytes: it tells nothing. A look that fails is an error of its own,
// never a guess. Nothing is created.
Error CheckRecordNotShown(const std::string& mountDirPath, const Harbour& harbour, const std::string& recordName);

// Whether the record is the one a far copy's removal leaves while it is
// under way (StepUnderClaim): no far copy claimed, yet a far side not
// cleared (a salt, time or size not zero), which no finished uncloud
// leaves. A run killed, stopped or cut off between the removal and the
// write-back leaves it, and an uncloud or annihilate under it finishes what
// it began.
bool FarRemovalUnderWay(const CryptomenData& cryptomenData);

// Removes the far copy in either mode, with the lines that uncloud and
// annihilate print around it, under a record that claims no far copy while
// it goes (StepUnderClaim); the error of the removal comes back unchanged.
// Where the removal fails before it changed anything (a mounted removal's
// error, a remove command that did not exit 0, stopped or not), the record
// goes back to its bytes before the claim; where it succeeded, the claim
// stands for the action to write its own record.
//
// In mounted-directory mode the mounted directory is first asked for the
// file's own record (CheckRecordNotShown), before the "Removing" line and
// the claim: a view of the harbour whose cache missed the run's first look
// stops the run before anything goes through it. Then the far entry itself
// is removed, whatever it is (a link is removed, never what it leads to),
// unless it is the near copy itself, or the link that stands there, or
// what that leads to ("remove <far>: same file as <near>"). A far copy
// found missing tells nothing (a mount that is down leaves its bare
// directory): under a record whose removal was under way
// (FarRemovalUnderWay) it counts as removed; elsewhere it gives "remove
// <far>: No such file or directory", the record as read, and ends the
// file's attempts for the run. The mounted directory is then flushed, so
// that the removal (this run's, or one a killed run made) reaches stable
// storage before the record says so ("flush <mount>: <reason>").
//
// In client-command mode the remove command cannot tell a missing far copy
// from a failure: under a record whose removal was under way, its failure
// is the action's error and ends the file's attempts for the run.
Error RemoveFarCopy(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                    Harbour& harbour, HarbourFile& harbourFile);
