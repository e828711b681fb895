// The stopwatch, the CPUs a run keeps to, and the rounds.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <utility>

#include "bench/harness.h"

double ms_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

namespace {

double ms_between(const timeval& a, const timeval& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
         static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
}

}  // namespace

sample stopwatch::stop() const {
  steady::time_point t1 = steady::now();
  rusage end;
  getrusage(who_, &end);
  sample s;
  s.wall_ms = ms_between(t0_, t1);
  s.user_ms = ms_between(start_.ru_utime, end.ru_utime);
  s.sys_ms = ms_between(start_.ru_stime, end.ru_stime);
  return s;
}

sample failed(std::string why) {
  sample s;
  s.error = std::move(why);
  return s;
}

namespace {

// The CPUs this process was given, for each run in turn to keep to the
// first n of.
cpu_set_t given;

void timed(benchmark::State& state, contestant* c, const mode* m) {
  sample& s = c->rounds[static_cast<size_t>(state.range(0) - 1)];
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the benchmark's own loop
  for (auto _ : state) {
    s = c->run();
    if (s.error.empty())
      state.SetIterationTime(s.wall_ms / 1e3);
    else
      state.SkipWithError(s.error.c_str());
  }
  state.counters["user_ms"] = s.user_ms;
  state.counters["sys_ms"] = s.sys_ms;
  if (s.heap && m->nodes)
    state.counters["peak_heap_bytes_per_snapshot_node"] =
        static_cast<double>(s.heap) / static_cast<double>(m->nodes);
}

}  // namespace

bool take_given_cpus() {
  if (sched_getaffinity(0, sizeof given, &given) == 0) return true;
  perror("sched_getaffinity");
  return false;
}

int given_cpus() { return CPU_COUNT(&given); }

bool pin(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0, k = 0; cpu < CPU_SETSIZE && k < n; ++cpu)
    if (CPU_ISSET(cpu, &given)) CPU_SET(cpu, &set), ++k;
  return CPU_COUNT(&set) == n && sched_setaffinity(0, sizeof set, &set) == 0;
}

mode pinned(mode m, int n) {
  m.name += "/" + std::to_string(n) + "cpu";
  m.about += ", pinned to " + (n == 1 ? std::string("1 CPU") : std::to_string(n) + " CPUs");
  for (contestant& c : m.contestants)
    c.run = [n, run = c.run] {
      if (!pin(n)) return failed("cannot keep to " + std::to_string(n) + " CPUs");
      return run();
    };
  return m;
}

// Registered in the order they are to run: Google Benchmark's own
// interleaving shuffles all runs together, rounds or not. Round 2k runs the
// contestants in turn from the kth on, round 2k + 1 the same in reverse:
// any two swap which runs first from one round to the next, and in twice as
// many rounds as there are contestants each runs in every place twice.
void add_rounds(mode& m, int rounds) {
  size_t n = m.contestants.size();
  for (contestant& c : m.contestants) c.rounds.assign(static_cast<size_t>(rounds), sample{});
  for (int r = 1; r <= rounds; ++r) {
    auto k = static_cast<size_t>((r - 1) / 2);
    for (size_t at = 0; at < n; ++at) {
      size_t i = (k + ((r - 1) % 2 ? n - 1 - at : at)) % n;
      benchmark::RegisterBenchmark((m.name + "/" + m.contestants[i].name).c_str(), timed,
                                   &m.contestants[i], &m)
          ->Arg(r)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}
