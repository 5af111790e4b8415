// Console output. Lines go to standard output whole, in as few writes as
// the work allows: an action queues its lines (QueueLine), and the queue goes
// out in one write (FlushConsole) before anything that may block, fail or be
// killed: a client run, a copy, a removal in the cloud, a record write, the
// end of an action. So our lines and those of the client programs that
// share the console keep the order in which they were produced, and no line
// waits across work. Every other print writes the queue and its own line at
// once. On a terminal a status line may stand below them for a while; the
// next line erases it, so that what stays on the screen is the lines alone.
#pragma once

#include <initializer_list>
#include <string_view>

#include "error.h"

// A plain line, the pieces joined as they are, then a newline, queued until
// the next flush. Pieces spare the caller a string of its own.
void QueueLine(std::initializer_list<std::string_view> pieces);

// Writes the queued lines, if any, in one write.
void FlushConsole();

// A plain line written at once, with the queued lines before it in the
// same write.
void PrintLine(std::initializer_list<std::string_view> pieces);

// Whole lines, each followed by a newline, written at once in one write
// (the About and usage texts).
void PrintLines(std::initializer_list<std::string_view> lines);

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
