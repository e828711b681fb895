// Timing contestants in rounds: a stopwatch for a run, the rounds of a mode
// registered with Google Benchmark in alternating order, each run kept to
// the first one or two CPUs this process was given, and the summary of
// medians, spread and the ratios of each round.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

using steady = std::chrono::steady_clock;

double ms_between(steady::time_point a, steady::time_point b);

struct sample {
  double wall_ms = -1;  // below 0: not run, or failed
  double user_ms = 0;
  double sys_ms = 0;
  size_t heap = 0;  // the peak heap of a run in this process
  std::string error;
};

// Wall time, and the CPU time of who (RUSAGE_SELF or RUSAGE_CHILDREN), from
// its start to stop().
class stopwatch {
 public:
  explicit stopwatch(int who) : who_(who) {
    getrusage(who_, &start_);
    t0_ = steady::now();
  }
  sample stop() const;

 private:
  int who_;
  rusage start_;
  steady::time_point t0_;
};

// A run that failed, and why.
sample failed(std::string why);

struct contestant {
  std::string name;
  std::function<sample()> run;
  std::vector<sample> rounds;
};

struct mode {
  std::string name;                     // the first part of its benchmarks' names
  std::string about;                    // what it ran over, for the summary
  size_t nodes = 0;                     // the snapshot's nodes, for the heap per node
  std::vector<contestant> contestants;  // glimmet first
};

// Takes the CPUs this process was given, which pin() chooses from; false
// after saying why where it cannot.
bool take_given_cpus();
int given_cpus();

// Keeps this process, and the processes it starts, to the first n CPUs of
// those it was given.
bool pin(int n);

// m with each of its runs kept to the first n CPUs, and named so.
mode pinned(mode m, int n);

// Registers rounds of m, one benchmark per contestant and round.
void add_rounds(mode& m, int rounds);

struct spread {
  double median, q1, q3, min, max;
};

spread spread_of(std::vector<double> v);

// "lo-hi", with that many decimals.
std::string range(double lo, double hi, int decimals);

// Each contestant's times, and glimmet's ratios to the others.
void summary(const mode& m);
