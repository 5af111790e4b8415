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

// The names a client-mode pull tries, in turn, for the side copy that keeps
// the old near copy while the download runs: cryptomenStr + ".pull-aside",
// then + ".pull-aside.1", ".pull-aside.2" and so on for attempt 1, 2, ...
// A side name never begins with "." (a harbour name may: "_" goes in front
// of it then), so the run never takes a side copy for a record, and it never
// passes 254 bytes, so that it and the name of a record for it fit the 255
// bytes of the usual file systems: a long harbour name is cut short, at a
// character boundary where it is UTF-8, else at the byte limit.
std::string PullSideName(const std::string& cryptomenStr, int attempt);
