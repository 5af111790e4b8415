// Push: carries out a pending push of one harbour file. The near copy goes
// into cloud storage, replacing any far copy, and the record then says that
// the far side equals the near side, with no action pending.
#pragma once

#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "error.h"
#include "harbourfile.h"
#include "harbour.h"

// An empty mountDirPath selects client-command mode, in which the old far
// copy is removed by the remove command first (its failure only means there
// was none) under a record that claims no far copy from then on
// (StepUnderClaim), and the new one is uploaded once the record is checked
// again (HarbourFile::CheckBeforeStep); a near copy that the copy in
// mounted-directory mode would refuse as its source is refused before
// either, with the same error. A record without a near copy is left
// alone, and that counts as success. On success the file's record is changed in
// place and written back (HarbourFile::WriteRecord); when the write fails it
// stays changed.
Error Push(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           Harbour& harbour, HarbourFile& harbourFile);
