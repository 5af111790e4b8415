// Console output. Every line goes to standard output in a single write, at
// once, so that our lines and those of the client programs that share the
// console keep the order in which they were produced; lines printed one
// after another with nothing done between them may share that write. On a
// terminal a status line may stand below them for a while; the next line
// erases it, so that what stays on the screen is the lines alone.
#pragma once

#include <initializer_list>
#include <string_view>

#include "error.h"

// A plain line: the pieces joined by one blank, then a newline.
void PrintLine(std::initializer_list<std::string_view> pieces);

// Lines printed one after another with nothing done between them, each
// followed by a newline, all in one write. Only for lines that are all known
// before the next step begins: a line is never held back across work.
void PrintLines(std::initializer_list<std::string_view> lines);

// A formatted line from a printf-style format; the format carries its own
// newline.
void PrintFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failure's line, "Error: " and the error's text, and, when given, the
// plain line that says what the failure stopped, in the same write.
void PrintError(const Error& err, std::string_view nextLine = {});

// Whether standard output is a terminal.
bool ConsoleIsTerminal();

// The width of the terminal on standard output in columns, or 0 when it is
// no terminal or does not tell.
int ConsoleColumns();

// Shows text as the status line in place of the one before: a carriage
// return, the text, and an erase to the end of the line; no newline. Only
// for a terminal.
void ShowStatus(std::string_view text);
