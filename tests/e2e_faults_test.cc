// The built binary under faults it must survive without losing a file.
#include <gtest/gtest.h>
