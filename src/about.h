// The About and usage texts.
#pragma once

#include "error.h"

// Prints the About text; never returns an error.
Error About();

void PrintUsage();
