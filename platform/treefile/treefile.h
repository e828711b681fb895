// Tree files: a device-tree snapshot written down as JSON (see
// tests/cases/README.md for the format).
#pragma once

#include <string>
#include <string_view>

#include "platform/snapshot.h"

// Null when the file cannot be read or breaks the format, with *error
// saying what is wrong and where (the file's name is the caller's to add).
// init_fails set in the file gives a null snapshot with an empty *error.
snapshot* treefile_load(const char* path, std::string* error);
snapshot* treefile_parse(std::string_view text, std::string* error);
