// BuildClientArgs against a model of its rules written apart from it: split
// at every single blank, then in each piece apply the pairs in order, each
// replacing every occurrence from left to right without overlap, and never
// looking again at a value it put in.
//
// The input is cut at NUL bytes, which no template, file name or path holds.
// The first part is the template; each further part is one pair: a first
// byte of N, P or D names "<<FILENAME>>", "<<FILEPATH>>" or "<<DIRPATH>>"
// and the rest is the value; any other part is "placeholder=value" (no "=":
// the whole part is the placeholder, the value empty), which also lets the
// fuzzer try placeholders of its own, the empty one included.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "clientcommand.h"
#include "fuzzutil.h"

namespace {

std::vector<std::string> SplitAtNul(std::string_view input) {
  std::vector<std::string> parts(1);
  for (char c : input) {
    if (c == '\0') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::vector<std::string> ModelSplit(const std::string& cmdTemplate) {
  std::vector<std::string> pieces(1);
  for (char c : cmdTemplate) {
    if (c == ' ') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

// Walks the piece once, character by character. An empty placeholder
// matches nothing.
std::string ModelReplace(const std::string& piece, std::string_view placeholder, const std::string& value) {
  if (placeholder.empty()) return piece;
  std::string out;
  size_t i = 0;
  while (i < piece.size()) {
    if (std::string_view(piece).substr(i, placeholder.size()) == placeholder) {
      out += value;
      i += placeholder.size();
    } else {
      out += piece[i];
      ++i;
    }
  }
  return out;
}

void PrintArgs(const char* label, const std::vector<std::string>& args) {
  std::fprintf(stderr, "%s (%zu):", label, args.size());
  for (const std::string& arg : args) std::fprintf(stderr, " [%s]", arg.c_str());
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string& cmdTemplate = parts[0];

  // The placeholders are held here, as the list only views them.
  std::vector<std::string> placeholders;
  std::vector<std::string> values;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    char kind = part.empty() ? '\0' : part[0];
    if (kind == 'N' || kind == 'P' || kind == 'D') {
      std::string_view fixed = kind == 'N' ? PlaceholderFileName : kind == 'P' ? PlaceholderFilePath : PlaceholderDirPath;
      placeholders.emplace_back(fixed);
      values.push_back(part.substr(1));
    } else {
      size_t eq = part.find('=');
      placeholders.push_back(part.substr(0, eq));
      values.push_back(eq == std::string::npos ? std::string() : part.substr(eq + 1));
    }
  }
  // Pairs applied in turn can multiply the length pair after pair (a value
  // holding the next pair's placeholder), which the program, with at most two
  // fixed pairs, never meets. Inputs whose arguments could pass 1 MiB are left
  // out, so that a run spends its time on the rules and not on copying.
  size_t bound = cmdTemplate.size();
  for (size_t i = 0; i < placeholders.size(); ++i) {
    if (placeholders[i].empty()) continue;
    bound += bound / placeholders[i].size() * values[i].size();
    if (bound > (size_t{1} << 20)) return 0;
  }

  ReplacementList replacements;
  for (size_t i = 0; i < placeholders.size(); ++i) replacements.emplace_back(placeholders[i], values[i]);

  std::vector<std::string> got = BuildClientArgs(cmdTemplate, replacements);

  std::vector<std::string> want = ModelSplit(cmdTemplate);
  for (std::string& piece : want) {
    for (size_t i = 0; i < placeholders.size(); ++i) piece = ModelReplace(piece, placeholders[i], values[i]);
  }
  if (got != want) {
    PrintArgs("BuildClientArgs", got);
    PrintArgs("model", want);
    fuzzutil::Fail("BuildClientArgs and model disagree");
  }
  return 0;
}
