/*
 * Each iteration forks a child that confines itself, times that step and sends the result back
 * through a pipe as the raw bytes of one struct. The benchmark loop hands the child's time to
 * Google Benchmark and keeps each good answer in a list shared with the summary, which therefore
 * has to run after the benchmarks.
 */
#include "bench/confinement.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "platform/confine.h"

namespace {

struct confined {
  double us = -1;  // below 0: the child gave no answer
  confinement c;
};

std::vector<confined> confinements;

confined confine_in_child() {
  confined r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);  // a confined process writes only there and to stderr
    steady::time_point t0 = steady::now();
    r.c = confine_to("/sys");
    r.us = std::chrono::duration<double, std::micro>(steady::now() - t0).count();
    ssize_t n = write(STDOUT_FILENO, &r, sizeof r);
    // _exit leaves out the stdio flush and exit handlers copied from the parent, which would
    // otherwise run in the child too.
    _exit(n == sizeof r ? 0 : 1);
  }
  // Closed before the read: with the parent's own write end open, a child that died unanswered
  // would leave the read waiting for ever.
  close(fds[1]);
  if (pid < 0 || read(fds[0], &r, sizeof r) != sizeof r) r.us = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

void confine_step(benchmark::State& state) {
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the benchmark's own loop
  for (auto _ : state) {
    confined r = confine_in_child();
    if (r.us < 0) {
      state.SkipWithError("the confined child gave no answer");
      break;
    }
    state.SetIterationTime(r.us / 1e6);
    confinements.push_back(r);
  }
}

void confine_summary() {
  if (confinements.empty()) return;
  std::vector<double> us;
  us.reserve(confinements.size());
  for (const confined& r : confinements) us.push_back(r.us);
  spread w = spread_of(us);
  // What was in force is told from the last child alone.
  const confinement& c = confinements.back().c;
  printf(
      "\nconfinement before the snapshot (no_new_privs %s, capabilities %s, Landlock %s): "
      "%zu children\n",
      c.no_new_privs ? "set" : "NOT set", c.caps_dropped ? "dropped" : "NOT dropped",
      c.landlocked     ? ("ABI " + std::to_string(c.landlock_abi)).c_str()
      : c.landlock_abi ? "NOT in force"
                       : "missing or off",
      us.size());
  printf("%-15s %11s %19s %19s\n", "", "wall median", "quartiles", "min-max");
  printf("%-15s %8.3f ms %16s ms %16s ms\n", "confine_to", w.median / 1e3,
         range(w.q1 / 1e3, w.q3 / 1e3, 3).c_str(), range(w.min / 1e3, w.max / 1e3, 3).c_str());
}
