// What lspci says glimmet must print: the same functions, as lspci finds
// them over the same sysfs.
#pragma once

#include <string>

// The blocks for the PCI functions that lspci -D -n -k listed (lspci_out)
// under sysroot: one for each display controller (class 03) and for each
// function bound to NVIDIA's display driver, nvidia, in path order.
std::string blocks_from_lspci(const std::string& lspci_out, const std::string& sysroot);

// The same from lspci run over the sysfs at sysroot.
std::string lspci_blocks(const std::string& sysroot);
