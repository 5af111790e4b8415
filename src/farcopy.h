// The far copy's removal, for uncloud and annihilate in either mode, and for
// a client-mode push the remove command that clears the way for its upload;
// in mounted mode with the check, at each removal, that the mounted
// directory is no view of the harbour.
#pragma once

#include <string>

#include "cloudclientsyntax.h"
#include "error.h"
#include "harbour.h"

// Runs the remove command on the file's far copy (client-command mode); the
// client runner prints the echo line.
Error RunRemoveCommand(const CloudClientSyntax& cloudClientSyntax, const std::string& cryptomenStr);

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

// Removes the far copy in either mode, with the lines that uncloud and
// annihilate print around it. The error of the
// removal comes back unchanged. In mounted-directory mode the mounted
// directory is first asked for the file's own record (CheckRecordNotShown),
// before the "Removing" line: a view of the harbour whose cache missed the
// run's first look stops the run before anything goes through it. Then the
// far entry itself is removed, whatever it is (a link is removed, never
// what it leads to), unless it is the near copy itself, or the link that
// stands there, or what that leads to ("remove <far>: same file as
// <near>"). A far copy already gone counts as removed only while the
// mounted directory lies on a mount of its own (LiesOnAMountOfItsOwn: not
// the harbour's, not the root directory's); elsewhere, as in the bare
// directory of a mount that is down, it gives "remove <far>: No such file
// or directory". The mounted directory is then flushed, so that the
// removal (this run's, or one a killed run made) reaches stable storage
// before the record says so ("flush <mount>: <reason>").
Error RemoveFarCopy(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                    Harbour& harbour, const std::string& cryptomenStr);
