/*
 * Builds messages such as "stat /a: No such file or directory".
 */
#include "error.h"

#include <cstring>

Error SystemError(const char* operation, const std::string& path, int errnoValue) {
  return Error(std::string(operation) + " " + path + ": " + std::strerror(errnoValue));
}
