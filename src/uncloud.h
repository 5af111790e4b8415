// Uncloud: carries out a pending uncloud of one harbour file. The far copy is
// removed from cloud storage and the record's far side cleared, with no action
// pending; the near copy is never touched.
#pragma once

#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "error.h"
#include "harbourfile.h"
#include "harbour.h"

// An empty mountDirPath selects client-command mode, in which the remove
// command does the removal; its failure is the call's. The record claims no
// far copy while it goes (RemoveFarCopy). A record without a far copy is
// left alone, and that counts as success, unless its far side is not
// cleared (FarRemovalUnderWay): then the removal begun is made again. On
// success the far fields of the file's record hold zeros and the record is
// written back; when the write fails it stays changed. A stop once the
// removal has succeeded waits for the write-back.
Error Uncloud(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
              Harbour& harbour, HarbourFile& harbourFile);
