#include "clientcommand.h"

#include "console.h"
#include "process.h"

namespace {

// Builds a new text from the original rather than replacing in place, so a
// value that itself contains the placeholder is never scanned again by the
// same pair.
std::string ReplaceAll(const std::string& text, std::string_view placeholder, const std::string& value) {
  if (placeholder.empty()) return text;
  std::string result;
  size_t from = 0;
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
    result.append(text, from, at - from);
    result += value;
    from = at + placeholder.size();
  }
  result.append(text, from);
  return result;
}

}  // namespace

std::vector<std::string> BuildClientArgs(const std::string& cmdTemplate,
                                         const ReplacementList& replacements) {
  std::vector<std::string> clientCmdArgs;
  size_t start = 0;
  for (;;) {
    size_t blank = cmdTemplate.find(' ', start);
    std::string piece =
        cmdTemplate.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    for (const auto& [placeholder, value] : replacements) piece = ReplaceAll(piece, placeholder, value);
    clientCmdArgs.push_back(std::move(piece));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return clientCmdArgs;
}

Error RunClientCommand(const std::string& appName, const std::string& cmdTemplate,
                       const ReplacementList& replacements) {
  std::vector<std::string> argv{appName};
  std::string echo = appName;
  for (std::string& arg : BuildClientArgs(cmdTemplate, replacements)) {
    echo += ' ';
    echo += arg;
    argv.push_back(std::move(arg));
  }
  // Printed before the launch, and so also when the program cannot be found:
  // the line tells the user what we tried to run.
  QueueLine({"> ", echo});
  FlushBefore(Step::ClientRun);
  return RunProcess(appName, argv);
}
