// A PCI function's attribute files, the properties they become, and how
// their values read.
#pragma once

#include <cstddef>
#include <cstdint>

enum attr : uint8_t {
  a_vendor,
  a_device,
  a_revision,
  a_class,
  a_subsystem_vendor,
  a_subsystem_device,
  a_max_link_speed,
  a_count
};
extern const char* const attr_files[a_count];
// Null for a file whose presence alone counts.
extern const char* const attr_props[a_count];

// The hex digits from s to end, upper or lower case, as a number: at least
// min and at most max of them, and nothing else.
bool hex_digits(const char* s, const char* end, size_t min, size_t max, uint32_t* value);

// An attribute that holds one number in hexadecimal ("0x8086\n"): the
// optional "0x", one to eight hex digits, an optional newline, nothing else.
bool parse_hex_attr(const char* text, size_t len, uint32_t* value);

// Reads such an attribute, name being a path below dirfd; false when it
// cannot be read or holds anything else.
bool read_hex(int dirfd, const char* name, uint32_t* value);
