// LoadClientSyntax on arbitrary bytes. Besides the invariants of a load, the
// outcome is compared with a model written apart from the loader: the JSON
// library's document parser gives the top-level members in file order, and
// the model fills the record and makes the checks from those.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudclientsyntax.h"
#include "fuzzutil.h"

namespace {

using nlohmann::json;

// A field value that holds "\u0000" would cut a client argument short at
// launch, so the loader refuses it ("cannot json-unmarshal file data"): a
// successful load holds no NUL in any field (the seed nul_in_field.json).
constexpr bool kNulInFieldRefused = true;

constexpr const char* kUnmarshal = "cannot json-unmarshal file data";
constexpr const char* kXor = "single app name XOR upload, download, remove app names must be specified!";
constexpr const char* kNoUploadApp = "upload app name not specified!";
constexpr const char* kNoDownloadApp = "download app name not specified!";
constexpr const char* kNoRemoveApp = "remove app name not specified!";
constexpr const char* kNoUploadCmd = "upload command-line not specified!";
constexpr const char* kNoDownloadCmd = "download command-line not specified!";
constexpr const char* kNoRemoveCmd = "remove command-line not specified!";

// Every text a load may fail with; "cannot read file" is not among them, as a
// scratch file of a few KiB is always readable.
constexpr std::array<const char*, 8> kLoadErrors{kUnmarshal,      kXor,         kNoUploadApp,   kNoDownloadApp,
                                                 kNoRemoveApp,    kNoUploadCmd, kNoDownloadCmd, kNoRemoveCmd};

// The seven fields in the record's order, for a record or a const record.
template <class Record>
auto Fields(Record& r) {
  return std::array{&r.AppName, &r.UploadAppName, &r.DownloadAppName, &r.RemoveAppName,
                    &r.UploadCmd, &r.DownloadCmd, &r.RemoveCmd};
}

constexpr std::array<std::string_view, 7> kFieldNames{"appname",   "uploadappname", "downloadappname", "removeappname",
                                                      "uploadcmd", "downloadcmd",   "removecmd"};

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

bool HasNul(const CloudClientSyntax& r) {
  for (const std::string* field : Fields(r)) {
    if (field->find('\0') != std::string::npos) return true;
  }
  return false;
}

// The refusal of a template that holds a "<<WORD>>" its use does not
// replace: the first such text of the upload, then the download, then the
// removal template, found by a regular expression.
std::string UnreplacedPlaceholderError(const CloudClientSyntax& r) {
  static const std::regex kPlaceholder("<<[A-Za-z0-9_]+>>");
  const std::pair<const char*, const std::string*> uses[] = {
      {"upload", &r.UploadCmd}, {"download", &r.DownloadCmd}, {"remove", &r.RemoveCmd}};
  const std::vector<std::string> allowed[] = {{"<<FILEPATH>>"}, {"<<FILENAME>>", "<<DIRPATH>>"}, {"<<FILENAME>>"}};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& text = *uses[i].second;
    for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it) {
      const std::string found = it->str();
      bool known = false;
      for (const std::string& a : allowed[i]) known = known || found == a;
      if (!known) return "placeholder " + found + " is not replaced in " + uses[i].first + " command-line!";
    }
  }
  return "";
}

// Whether the text is the refusal of an unreplaced placeholder.
bool IsPlaceholderRefusal(const std::string& text) {
  static const std::regex kRefusal("placeholder <<[A-Za-z0-9_]+>> is not replaced in (upload|download|remove) command-line!");
  return std::regex_match(text, kRefusal);
}

struct Expected {
  bool known = true;  // false: the model cannot tell, only the invariants hold
  std::string err;
  CloudClientSyntax record;
};

// The top-level members of the text in file order, repeated names included,
// or the library's exception.
struct Members {
  json doc;
  std::vector<std::pair<std::string, json>> members;
};

Members ParseMembers(const std::string& text) {
  Members out;
  std::string key;
  json::parser_callback_t keep = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) key = parsed.get<std::string>();
    if (depth == 1 && (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
                       event == json::parse_event_t::array_end)) {
      out.members.emplace_back(key, parsed);
    }
    return true;
  };
  out.doc = json::parse(text, keep, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  return out;
}

Expected Model(const std::string& text) {
  Expected e;
  // The library would skip a byte-order mark and stop at a NUL; JSON has
  // neither.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos) {
    e.err = kUnmarshal;
    return e;
  }
  Members parsed;
  try {
    parsed = ParseMembers(text);
  } catch (const json::out_of_range&) {
    // A number beyond a double: the loader accepts it where it fills no field.
    e.known = false;
    return e;
  } catch (const json::exception&) {
    e.err = kUnmarshal;
    return e;
  }

  CloudClientSyntax& r = e.record;
  if (parsed.doc.is_object()) {
    for (const auto& [name, value] : parsed.members) {
      std::string lower = Lower(name);
      for (size_t i = 0; i < kFieldNames.size(); ++i) {
        if (lower != kFieldNames[i] || value.is_null()) continue;
        if (!value.is_string()) {
          e.err = kUnmarshal;
          return e;
        }
        *Fields(r)[i] = value.get<std::string>();
      }
    }
  } else if (!parsed.doc.is_null()) {
    e.err = kUnmarshal;
    return e;
  }
  if (kNulInFieldRefused && HasNul(r)) {
    // Whether the fixed loader refuses a NUL that a later member overwrites is
    // its choice; leave such files to the invariants.
    e.known = false;
    return e;
  }

  bool anyOther = !r.UploadAppName.empty() || !r.DownloadAppName.empty() || !r.RemoveAppName.empty();
  if (!r.AppName.empty() && anyOther) {
    e.err = kXor;
  } else if (!r.AppName.empty()) {
    r.UploadAppName = r.DownloadAppName = r.RemoveAppName = r.AppName;
  } else if (r.UploadAppName.empty()) {
    e.err = kNoUploadApp;
  } else if (r.DownloadAppName.empty()) {
    e.err = kNoDownloadApp;
  } else if (r.RemoveAppName.empty()) {
    e.err = kNoRemoveApp;
  }
  if (e.err.empty()) {
    if (r.UploadCmd.empty()) {
      e.err = kNoUploadCmd;
    } else if (r.DownloadCmd.empty()) {
      e.err = kNoDownloadCmd;
    } else if (r.RemoveCmd.empty()) {
      e.err = kNoRemoveCmd;
    }
  }
  if (e.err.empty()) e.err = UnreplacedPlaceholderError(r);
  return e;
}

void Print(const char* label, const CloudClientSyntax& r) {
  std::fprintf(stderr, "%s:", label);
  for (const std::string* field : Fields(r)) {
    std::fprintf(stderr, " [");
    for (char c : *field) {
      if (c >= ' ' && c <= '~') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
      }
    }
    std::fprintf(stderr, "]");
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::ScratchPath("a");
  fuzzutil::WriteWhole(path, data, size);
  Result<CloudClientSyntax> got = LoadClientSyntax(path);

  // The loader's own promises.
  if (got.error()) {
    bool fixedText = false;
    for (const char* text : kLoadErrors) fixedText = fixedText || got.error().Text() == text;
    fixedText = fixedText || IsPlaceholderRefusal(got.error().Text());
    FUZZ_CHECK(fixedText);
  } else {
    const CloudClientSyntax& s = got.value();
    FUZZ_CHECK(!s.UploadAppName.empty() && !s.DownloadAppName.empty() && !s.RemoveAppName.empty());
    FUZZ_CHECK(!s.UploadCmd.empty() && !s.DownloadCmd.empty() && !s.RemoveCmd.empty());
    FUZZ_CHECK(s.AppName.empty() ||
               (s.AppName == s.UploadAppName && s.AppName == s.DownloadAppName && s.AppName == s.RemoveAppName));
    if (kNulInFieldRefused) FUZZ_CHECK(!HasNul(s));
  }

  // The same outcome as the model's.
  Expected want = Model(std::string(reinterpret_cast<const char*>(data), size));
  if (!want.known) return 0;
  if (got.error().Text() != want.err || (!got.error() && got.value() != want.record)) {
    std::fprintf(stderr, "loader error [%s], model error [%s]\n", got.error().Text().c_str(), want.err.c_str());
    if (!got.error()) Print("loader record", got.value());
    if (want.err.empty()) Print("model record", want.record);
    fuzzutil::Fail("loader and model disagree");
  }
  return 0;
}
