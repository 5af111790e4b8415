#include "clientcommand.h"

std::vector<std::string> BuildClientArgs(const std::string& cmdTemplate,
                                         const ReplacementList& replacements) {
  (void)cmdTemplate;
  (void)replacements;
  return {};
}

Error RunClientCommand(const std::string& appName, const std::string& cmdTemplate,
                       const ReplacementList& replacements) {
  (void)appName;
  (void)cmdTemplate;
  (void)replacements;
  return Error("run: not built yet");
}
