// The pieces that Push, Pull, Uncloud and Annihilate have in common: the
// heading line every action opens with, removing the far copy, and writing
// the record back.
#pragma once

#include <string>
#include <string_view>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "error.h"

// The heading line every action opens with, "\"name\": <doing>" after an
// empty line, so that each file's lines stand apart from the run's own; no
// newline at its end. PrintActionHeading prints it alone, for an action
// that does some work before its next line.
std::string ActionHeading(const std::string& cryptomenStr, std::string_view doing);
void PrintActionHeading(const std::string& cryptomenStr, std::string_view doing);

// Runs the remove command on the file's far copy (client-command mode); the
// client runner prints the echo line, with linesBefore (whole lines, each
// ending in a newline) in the same write.
Error RunRemoveCommand(const CloudClientSyntax& cloudClientSyntax, const std::string& cryptomenStr,
                       std::string_view linesBefore = {});

// Whether the mounted directory shows the harbour's own entries (the same
// directory reached through a bind mount, a link or a FUSE view), so that
// every far copy is its near copy. Asked of the file system once a run for a
// given pair of directories; an answer that cannot be had is an error, and
// is asked for again next time.
Result<bool> MountShowsHarbour(const std::string& mountDirPath, const std::string& workDirPath);

// Removes the far copy in either mode, with the lines that uncloud and
// annihilate print around it; linesBefore (whole lines, each ending in a
// newline) go out in the same write as its first line. The error of the
// removal comes back unchanged. In mounted-directory mode a far copy that is
// already gone counts as removed, and a far copy that is the near copy
// itself (same device and inode, or a mounted directory that shows the
// harbour) is refused: "remove <far>: same file as <near>".
Error RemoveFarCopy(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                    const std::string& workDirPath, const std::string& cryptomenStr,
                    std::string_view linesBefore = {});

// Writes the changed record over the cryptomen file. The writer's own text
// says nothing about which file, so it becomes "cannot write cryptomen".
Error WriteBackRecord(const std::string& workDirPath, const std::string& cryptomenStr,
                      const CryptomenData& cryptomenData);
