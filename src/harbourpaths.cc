#include "harbourpaths.h"

std::string NearCopyPath(const std::string& workDirPath, const std::string& cryptomenStr) {
  return workDirPath + "/" + cryptomenStr;
}

std::string MountedFarCopyPath(const std::string& mountDirPath, const std::string& cryptomenStr) {
  return mountDirPath + "/" + cryptomenStr;
}

std::string CryptomenFilePath(const std::string& workDirPath, const std::string& cryptomenStr) {
  return workDirPath + "/." + cryptomenStr;
}

std::string PullAsideName(const std::string& cryptomenStr) { return cryptomenStr + ".pull-aside"; }

std::string PullAsidePath(const std::string& workDirPath, const std::string& cryptomenStr) {
  return NearCopyPath(workDirPath, PullAsideName(cryptomenStr));
}
