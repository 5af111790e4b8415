// Console output. Lines go to standard output whole, in as few writes as
// the work allows: an action queues its lines (QueueLine), and names each
// step that must not begin before they are out (FlushBefore); the queue then
// goes out in one write. Which steps those are is said here, once: anything
// that may block, fail or be killed, or that writes to the console beside
// us. So our lines and those of the client programs that share the console
// keep the order in which they were produced, and no line waits across
// work. Every other print writes the queue and its own line at once. On a
// terminal a status line may stand below them for a while; the next line
// erases it, so that what stays on the screen is the lines alone.
#pragma once

#include <initializer_list>
#include <string_view>

#include "error.h"

// A plain line, the pieces joined as they are, then a newline, queued until
// the next flush. Pieces spare the caller a string of its own.
void QueueLine(std::initializer_list<std::string_view> pieces);

// The steps that queued lines must be out before.
enum class Step {
  ClientRun,     // a client program, which writes to the same console
  CloudCopy,     // a copy between the harbour and the mounted directory
  CloudRemoval,  // a far copy's removal in the mounted directory
  Record,        // a record written or removed
  RunResumes,    // the end of an attempt: the run's own lines, the next attempt or file
};

// Writes the queued lines, if any, in one write, as the step named comes
// next. Every step takes the queue out alike; the step is named so that
// an action says why its lines go out where they do, and cannot choose a
// way of its own.
void FlushBefore(Step next);

// Writes the queued lines, if any, in one write, whatever follows: as the
// program ends.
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
// return, the text, and an erase to the end of the line; no newline. The
// queued lines, if any, go first in the same write. An empty text erases
// the status line that stands, and writes nothing where none does. Only for
// a terminal.
void ShowStatus(std::string_view text);
