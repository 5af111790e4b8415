// Console output. Every line goes to standard output in a single write, at
// once, so that our lines and those of the client programs that share the
// console keep the order in which they were produced.
#pragma once

#include <initializer_list>
#include <string_view>

// A plain line: the pieces joined by one blank, then a newline.
void PrintLine(std::initializer_list<std::string_view> pieces);

// A formatted line from a printf-style format; the format carries its own
// newline.
void PrintFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
