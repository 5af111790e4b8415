// Annihilate: carries out a pending annihilate of one harbour file. The far
// copy is removed when the record says there is one, then the cryptomen file
// itself, so that later runs pass the file over. The near copy stays where it
// is, and the record is neither changed nor written.
#pragma once

#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "error.h"
#include "harbourfile.h"
#include "harbour.h"

// An empty mountDirPath selects client-command mode, in which the remove
// command does the removal; the record claims no far copy while it goes
// (RemoveFarCopy), and a record whose far side is not cleared
// (FarRemovalUnderWay) has the removal begun made again. A stop once the
// removal has succeeded waits for the record's removal. When the far copy
// cannot be removed the cryptomen file stays, so a later attempt starts
// over; when the cryptomen file cannot be removed, or is no longer the
// record read (HarbourFile::RemoveRecord), the error is "cannot remove
// cryptomen". The record is changed only by the claim.
Error Annihilate(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                 Harbour& harbour, HarbourFile& harbourFile);
