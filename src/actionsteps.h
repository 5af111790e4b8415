// The pieces that Push, Pull, Uncloud and Annihilate have in common: the
// heading line every action opens with, removing the far copy, and writing
// the record back.
#pragma once

#include <string>
#include <string_view>

#include "cloudclientsyntax.h"
#include "copyfile.h"
#include "cryptomendata.h"
#include "error.h"
#include "harbourfile.h"
#include "harbourpaths.h"

// Queues the heading line every action opens with, "\"name\": <doing>"
// after an empty line, so that each file's lines stand apart from the run's
// own.
void QueueActionHeading(const std::string& cryptomenStr, std::string_view doing);

// The names under which a mounted push (push true: in the mounted
// directory) or pull (in the harbour) writes the new copy beside the copy it
// replaces, for CopyFile: PushNewName or PullNewName of the file, attempt
// after attempt, passing over every name that a harbour record claims (the
// name of a harbour file, whether or not its copies stand), so that a new
// copy never stands at another file's near or far path; none after 100
// attempts, or once a record's name would be too long.
NewCopyName NewCopyNames(const Harbour& harbour, const std::string& cryptomenStr, bool push);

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

// Writes the file's changed record over the cryptomen file, the queued lines
// first, only while it still holds what was read (HarbourFile::WriteRecord).
// The writer's own text says nothing about which file, so it becomes
// "cannot write cryptomen".
Error WriteBackRecord(HarbourFile& harbourFile);
