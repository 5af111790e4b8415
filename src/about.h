// The About and usage texts.
#pragma once

#include "error.h"

// Prints the About text, seventeen lines, the version line among them
// fixed: "Version 1.3.2 (2017.04.21)". Never returns an error.
Error About();

// Prints the usage text, fourteen lines.
void PrintUsage();
