// The frame of every action: the heading line it opens with, the rule every
// step that may take away or overwrite a claimed copy is taken under, and
// the write-back of its record that it closes with.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "harbourfile.h"

// Queues the heading line every action opens with, "\"name\": <doing>"
// after an empty line, so that each file's lines stand apart from the run's
// own.
void QueueActionHeading(const std::string& cryptomenStr, std::string_view doing);

// What a step that may take away or overwrite a copy did to it, as far as
// the program can know: nothing (it failed before it changed anything, a
// remove command that did not exit 0), or perhaps something (it began, or
// it succeeded).
enum class CopyTouched { No, Perhaps };

// A step's outcome: its error, none on success, and what it did to the
// copy.
struct StepOutcome {
  Error err;
  CopyTouched touched = CopyTouched::Perhaps;
};

// The one rule for a step that takes away or overwrites a copy the record
// claims on that side (a push's remove command, the far copy's removal):
// the record claims less while the copy may be away. The queued lines go
// out, the record is written without that side's claim and flushed
// (HarbourFile::ClaimWithout; where that fails, its error comes back and
// the step is not taken), then the step is taken. Where it failed and left
// the copy as it was, the bytes the record held before go back
// (HarbourFile::Unclaim; where they cannot, the error says that the record
// claims no copy on that side, or that it changed meanwhile and keeps its
// writer's words); otherwise the claim stands until the
// action writes its record, so that a kill, a stop or a power cut in
// between leaves a record claiming less, never more. The step's error
// comes back.
Error StepUnderClaim(HarbourFile& harbourFile, HarbourFile::Side side, const std::function<StepOutcome()>& step);

// Writes the file's changed record over the cryptomen file, the queued lines
// first, only while it still holds what was read (HarbourFile::WriteRecord).
// The writer's own text says nothing about which file, so it becomes
// "cannot write cryptomen".
Error WriteBackRecord(HarbourFile& harbourFile);
