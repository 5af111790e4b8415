// The harbour run: one listing of the harbour directory, a first pass that
// counts the pending actions, and a second pass that carries them out under
// the error policy, with the totals and progress lines. In mounted-directory
// mode a mounted directory that turns out to be a view of the harbour stops
// the run before the first action, or at the removal that finds it out: an
// action's error that stops the run (Error::StopsTheRun) ends it whatever
// the policy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "error.h"
#include "harbourfile.h"
#include "harbour.h"

// What the run does after an action fails: try it again at once (the
// default), go on with the next file, or stop the run. A signed 32-bit
// value, as the policy has always been; the compiler checks the three.
enum class ErrorHandleType : int32_t { ErrorHandleRetry = 0, ErrorHandleSkip = 1, ErrorHandleHalt = 2 };

// An action, carried out on one harbour file (its name, its record, the
// record held for the write-back) through the run's handle of the harbour.
using ActionFunc = std::function<Error(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                                       Harbour& harbour, HarbourFile& harbourFile)>;

// The four actions the run dispatches to.
struct Actions {
  ActionFunc Push;
  ActionFunc Pull;
  ActionFunc Uncloud;
  ActionFunc Annihilate;
};

// The harbour run with the real Push, Pull, Uncloud and Annihilate.
Error Brisko(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
             const std::string& workDirPath, ErrorHandleType errorHandleType);

// The same run with the actions given: the seam where tests hand in fakes.
// The harbour directory is opened once, and every harbour entry reached
// through that handle.
Error RunHarbour(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                 const std::string& workDirPath, ErrorHandleType errorHandleType, const Actions& actions);
