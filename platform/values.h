// Decoding of firmware values, whichever source read their bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// A firmware value as big-endian 32-bit cells into out (len / 4 of them);
// len must be a multiple of 4.
void decode_cells(const unsigned char* bytes, size_t len, int32_t* out);

// How many strings a firmware value holds as a list of NUL-terminated
// strings; -1 when it is not such a list.
int count_strings(const char* bytes, size_t len);
