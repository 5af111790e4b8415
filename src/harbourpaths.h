// Where one harbour file's copies and record live. Paths are plain text
// joined with "/" and never normalised, whatever the host's own separator.
#pragma once

#include <string>

// The harbour file itself: workDirPath + "/" + cryptomenStr.
std::string NearCopyPath(const std::string& workDirPath, const std::string& cryptomenStr);

// The far copy in mounted-directory mode: mountDirPath + "/" + cryptomenStr.
std::string MountedFarCopyPath(const std::string& mountDirPath, const std::string& cryptomenStr);

// The record's file: workDirPath + "/." + cryptomenStr.
std::string CryptomenFilePath(const std::string& workDirPath, const std::string& cryptomenStr);

// Where a client-mode pull keeps the old near copy while the download runs:
// the name cryptomenStr + ".pull-aside" in the harbour directory. It does not
// begin with ".", so the run never takes it for a record.
std::string PullAsideName(const std::string& cryptomenStr);
std::string PullAsidePath(const std::string& workDirPath, const std::string& cryptomenStr);
