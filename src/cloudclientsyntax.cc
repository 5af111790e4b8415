#include "cloudclientsyntax.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "descriptors.h"
#include "jsonmembers.h"

namespace {

// A syntax file is a few hundred bytes. The cap keeps a huge file, or a
// device such as /dev/zero given by mistake, from being read without end.
constexpr size_t MaxSyntaxFileBytes = size_t{1} << 20;

constexpr const char* CannotRead = "cannot read file";
constexpr const char* CannotUnmarshal = "cannot json-unmarshal file data";

struct Field {
  std::string_view name;
  std::string CloudClientSyntax::*member;
};

constexpr std::array<Field, 7> Fields{{
    {"AppName", &CloudClientSyntax::AppName},
    {"UploadAppName", &CloudClientSyntax::UploadAppName},
    {"DownloadAppName", &CloudClientSyntax::DownloadAppName},
    {"RemoveAppName", &CloudClientSyntax::RemoveAppName},
    {"UploadCmd", &CloudClientSyntax::UploadCmd},
    {"DownloadCmd", &CloudClientSyntax::DownloadCmd},
    {"RemoveCmd", &CloudClientSyntax::RemoveCmd},
}};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The field a member fills: the one whose name it equals, else the one it
// equals without regard to letter case, else none. The field names hold no
// letter that full Unicode case folding would match from outside ASCII
// (there is no "k" or "s"), so ASCII folding is all that is needed.
std::string* FieldFor(CloudClientSyntax& record, std::string_view memberName) {
  for (const Field& field : Fields) {
    if (memberName == field.name) return &(record.*field.member);
  }
  for (const Field& field : Fields) {
    if (EqualIgnoringAsciiCase(memberName, field.name)) return &(record.*field.member);
  }
  return nullptr;
}

bool IsPlaceholderChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The first text of the form "<<WORD>>" (letters, digits, "_") in the
// template that is none of the placeholders its use replaces, or "". Such a
// text would reach the client as written: an upload to
// "remote:bucket/<<FILENAME>>" would put every file into one object.
std::string_view UnreplacedPlaceholder(std::string_view cmdTemplate,
                                       std::initializer_list<std::string_view> replaced) {
  for (size_t open = cmdTemplate.find("<<"); open != std::string_view::npos; open = cmdTemplate.find("<<", open + 1)) {
    size_t end = open + 2;
    while (end < cmdTemplate.size() && IsPlaceholderChar(cmdTemplate[end])) ++end;
    if (end == open + 2 || cmdTemplate.substr(end, 2) != ">>") continue;
    const std::string_view found = cmdTemplate.substr(open, end + 2 - open);
    bool known = false;
    for (std::string_view placeholder : replaced) known = known || found == placeholder;
    if (!known) return found;
  }
  return {};
}

}  // namespace

Result<CloudClientSyntax> LoadClientSyntax(const std::string& jsonFileName) {
  CloudClientSyntax cloudClientSyntax;

  Result<std::string> read = ReadFileHead(Place(jsonFileName), MaxSyntaxFileBytes + 1, OpenWait::Blocking);
  if (read.error() || read.value().size() > MaxSyntaxFileBytes) return Error(CannotRead);
  std::string& jsonFileData = read.value();

  auto fieldFor = [&cloudClientSyntax](std::string_view memberName) {
    return FieldFor(cloudClientSyntax, memberName);
  };
  if (!ReadStringMembers(std::move(jsonFileData), fieldFor)) return Error(CannotUnmarshal);

  if (!cloudClientSyntax.AppName.empty() &&
      (!cloudClientSyntax.UploadAppName.empty() || !cloudClientSyntax.DownloadAppName.empty() ||
       !cloudClientSyntax.RemoveAppName.empty())) {
    return Error("single app name XOR upload, download, remove app names must be specified!");
  }
  if (!cloudClientSyntax.AppName.empty()) {
    cloudClientSyntax.UploadAppName = cloudClientSyntax.AppName;
    cloudClientSyntax.DownloadAppName = cloudClientSyntax.AppName;
    cloudClientSyntax.RemoveAppName = cloudClientSyntax.AppName;
  } else if (cloudClientSyntax.UploadAppName.empty()) {
    return Error("upload app name not specified!");
  } else if (cloudClientSyntax.DownloadAppName.empty()) {
    return Error("download app name not specified!");
  } else if (cloudClientSyntax.RemoveAppName.empty()) {
    return Error("remove app name not specified!");
  }

  if (cloudClientSyntax.UploadCmd.empty()) return Error("upload command-line not specified!");
  if (cloudClientSyntax.DownloadCmd.empty()) {
    return Error("download command-line not specified!");
  }
  if (cloudClientSyntax.RemoveCmd.empty()) return Error("remove command-line not specified!");

  const struct {
    const char* what;
    const std::string& cmdTemplate;
    std::initializer_list<std::string_view> replaced;
  } uses[] = {
      {"upload", cloudClientSyntax.UploadCmd, {PlaceholderFilePath}},
      {"download", cloudClientSyntax.DownloadCmd, {PlaceholderFileName, PlaceholderDirPath}},
      {"remove", cloudClientSyntax.RemoveCmd, {PlaceholderFileName}},
  };
  for (const auto& use : uses) {
    if (std::string_view found = UnreplacedPlaceholder(use.cmdTemplate, use.replaced); !found.empty()) {
      return Error("placeholder " + std::string(found) + " is not replaced in " + use.what + " command-line!");
    }
  }
  return cloudClientSyntax;
}
