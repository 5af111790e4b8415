// The frame of every action: the heading line it opens with, and the
// write-back of its record that it closes with.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "harbourfile.h"

// Queues the heading line every action opens with, "\"name\": <doing>"
// after an empty line, so that each file's lines stand apart from the run's
// own.
void QueueActionHeading(const std::string& cryptomenStr, std::string_view doing);

// Writes the file's changed record over the cryptomen file, the queued lines
// first, only while it still holds what was read (HarbourFile::WriteRecord).
// The writer's own text says nothing about which file, so it becomes
// "cannot write cryptomen".
Error WriteBackRecord(HarbourFile& harbourFile);
