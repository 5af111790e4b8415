// The cloud client syntax file: a JSON object that names the console cloud
// client programs and gives the command line templates of the upload, the
// download and the removal of one file.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// The placeholders of the templates. The upload replaces "<<FILEPATH>>", the
// download "<<FILENAME>>" and then "<<DIRPATH>>", the removal "<<FILENAME>>".
inline constexpr std::string_view PlaceholderFileName = "<<FILENAME>>";
inline constexpr std::string_view PlaceholderFilePath = "<<FILEPATH>>";
inline constexpr std::string_view PlaceholderDirPath = "<<DIRPATH>>";

struct CloudClientSyntax {
  std::string AppName;          // one program for all three operations
  std::string UploadAppName;
  std::string DownloadAppName;
  std::string RemoveAppName;
  std::string UploadCmd;        // "<<FILEPATH>>" is replaced
  std::string DownloadCmd;      // "<<FILENAME>>", then "<<DIRPATH>>"
  std::string RemoveCmd;        // "<<FILENAME>>"

  bool operator==(const CloudClientSyntax&) const = default;
};

// Reads and checks the syntax file. Without an error the three app names and
// the three templates are non-empty, and no template holds a text of the
// form "<<WORD>>" other than the placeholders its use replaces
// ("placeholder <<FILENAME>> is not replaced in upload command-line!").
Result<CloudClientSyntax> LoadClientSyntax(const std::string& jsonFileName);
