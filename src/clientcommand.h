// Running a console cloud client from a command line template.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudclientsyntax.h"  // the placeholders
#include "error.h"

// (placeholder, value) pairs, applied in order to every argument.
using ReplacementList = std::vector<std::pair<std::string_view, std::string>>;

// Splits the template at every single blank and applies the replacements to
// each piece.
std::vector<std::string> BuildClientArgs(const std::string& cmdTemplate,
                                         const ReplacementList& replacements);

// Prints the echo line, with the lines queued before it in the same write,
// runs the client with our standard streams and waits for it. No error when
// it ran and ended with exit status 0.
Error RunClientCommand(const std::string& appName, const std::string& cmdTemplate,
                       const ReplacementList& replacements);
