// What is timed: glimmet's whole run in this process and as a process, the
// lspci commands, the floor, every index link read alone, true(1) and
// find(1), and one glimmet executable against another.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bench/harness.h"

// The whole run, as the glimmet executable makes it, with its report to out.
sample glimmet_in_process(const std::string& sysroot, FILE* out);

// The floor (floor.h) over sysroot, in this process.
sample floor_in_process(const std::string& sysroot);

// Every index listed and each of its links read, nothing else, in this
// process.
sample index_links_alone(const std::string& sysroot);

// A program run as a process, its output to /dev/null.
sample tool(const std::vector<std::string>& argv);

// Over the synthetic tree at root, glimmet first; find (the bare walk) as
// told.
std::vector<contestant> synthetic_contestants(const std::string& root, bool find);

// Over this machine's /sys, the glimmet executable first, and the floor's.
std::vector<contestant> sys_contestants(const std::string& glimmet, const std::string& floor);

// Over this machine's /sys, the executable raced first, then the release
// build's glimmet, and true(1).
std::vector<contestant> race_contestants(const std::string& raced, const std::string& release);
