// The trees the modes run over: the synthetic one, made in memory, and this
// machine's /sys. Each is checked first against what the contestants find
// in it: one that found less would be timed doing less.
#pragma once

#include <memory>
#include <string>

#include "bench/synthetic_tree.h"
#include "tests/sysfs/sysfs_tree.h"

// The synthetic tree, made in GLIMMET_BENCH_DIR, else in /dev/shm (in
// memory, as sysfs is), else in /tmp, with what it holds in *c.
std::unique_ptr<sysfs_tree> make_synthetic(double pci_scale, double other_scale, tree_counts* c);

// Whether glimmet can run over this machine's /sys, with the executable
// named (else the one beside this program) in *glimmet, glimmet_floor (the
// one beside this program) in *floor and what /sys holds in *about; false
// after saying why not.
bool setup_sys(const std::string& named, std::string* glimmet, std::string* floor,
               std::string* about);

// Whether raced and the release build's glimmet (named, else the one the
// release preset builds beside this source) both run over this machine's
// /sys, report the same and refuse another user alike, with the release
// build's in *release and what ran in *about; false after saying why not.
bool setup_race(const std::string& raced, const std::string& named, std::string* release,
                std::string* about);
