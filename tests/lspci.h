// What lspci says glimmet must print: the same functions, as lspci finds
// them over the same sysfs.
#pragma once

#include <string>

// The display functions of lspci -D -k's listing (with -n or -nn), by the
// rule of tests/display.awk: "ADDRESS VENDOR:DEVICE" lines, in its order.
std::string display_functions(const std::string& lspci_out);

// The blocks for the display functions that lspci -D -n -k listed
// (lspci_out) under sysroot, in path order.
std::string blocks_from_lspci(const std::string& lspci_out, const std::string& sysroot);

// The same from lspci run over the sysfs at sysroot.
std::string lspci_blocks(const std::string& sysroot);
