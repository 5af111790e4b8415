/*
 * Frames an action: its heading is queued first, a step that endangers a copy runs while the
 * record claims less, and the finished record goes out last.
 */
#include "actionframe.h"

#include "console.h"

void QueueActionHeading(const std::string& cryptomenStr, std::string_view doing) {
  QueueLine({"\n\"", cryptomenStr, "\": ", doing});
}

Error StepUnderClaim(HarbourFile& harbourFile, HarbourFile::Side side, const std::function<StepOutcome()>& step) {
  FlushBefore(Step::Record);
  if (Error err = harbourFile.ClaimWithout(side)) return err;
  StepOutcome outcome = step();
  // A stop leaves the record as it stands, claim and all.
  if (outcome.err.IsStop()) return outcome.err;
  // A step that fails without setting touched also lands here, since StepOutcome defaults to
  // Perhaps.
  if (!outcome.err || outcome.touched == CopyTouched::Perhaps) {
    harbourFile.KeepClaim();
    return outcome.err;
  }
  // Only a failed step that left the copy alone gets here, so outcome.err is set and its text
  // leads either joined message.
  if (Error back = harbourFile.Unclaim()) {
    // A record changed meanwhile holds its writer's words, not the claim.
    if (harbourFile.AttemptsOver()) return Error(outcome.err.Text() + "; " + back.Text());
    return Error(outcome.err.Text() + "; the record says no " + (side == HarbourFile::Side::Far ? "far" : "near") +
                 " copy: " + back.Text());
  }
  return outcome.err;
}

Error WriteBackRecord(HarbourFile& harbourFile) {
  FlushBefore(Step::Record);
  if (harbourFile.WriteRecord(harbourFile.cryptomenData)) {
    return Error("cannot write cryptomen");
  }
  return Error();
}
