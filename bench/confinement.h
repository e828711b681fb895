// The confinement that glimmet's start-up adds before the snapshot, timed
// in a child process of its own each time, since it cannot be undone.
#pragma once

#include <benchmark/benchmark.h>

// A benchmark: each iteration one child, timed in the child, without the fork.
void confine_step(benchmark::State& state);

// The median and spread of the children's times, and what was in force.
void confine_summary();
