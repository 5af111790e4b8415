#include "actionframe.h"

#include "console.h"

void QueueActionHeading(const std::string& cryptomenStr, std::string_view doing) {
  QueueLine({"\n\"", cryptomenStr, "\": ", doing});
}

Error WriteBackRecord(HarbourFile& harbourFile) {
  FlushBefore(Step::Record);
  if (harbourFile.WriteRecord(harbourFile.cryptomenData)) {
    return Error("cannot write cryptomen");
  }
  return Error();
}
