// Medians, spread, and glimmet's ratio to each other contestant round by round.
#include <algorithm>
#include <cstdio>

#include "bench/harness.h"

// Quantiles interpolate between the two nearest sorted values: for 1, 2, 3, 10 the median sits at
// index 1.5 and gives 2.5, the first quartile at 0.75 and gives 1.75. v must not be empty, since
// size() - 1 would wrap around.
spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&v](double p) {
    double i = p * static_cast<double>(v.size() - 1);
    auto lo = static_cast<size_t>(i);
    // With a single value hi stays at 0, inside the vector.
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (i - static_cast<double>(lo));
  };
  return {at(0.5), at(0.25), at(0.75), v.front(), v.back()};
}

std::string range(double lo, double hi, int decimals) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f-%.*f", decimals, lo, decimals, hi);
  return buf;
}

void summary(const mode& m) {
  printf("\n%s\n", m.about.c_str());
  printf("%-15s %11s %19s %19s %11s %11s\n", "", "wall median", "quartiles", "min-max", "CPU user",
         "CPU sys");
  for (const contestant& c : m.contestants) {
    std::vector<double> wall, user, sys;
    for (const sample& s : c.rounds) {
      // Below 0 marks a run that failed or never took place.
      if (s.wall_ms < 0) continue;
      wall.push_back(s.wall_ms);
      user.push_back(s.user_ms);
      sys.push_back(s.sys_ms);
    }
    if (wall.empty()) {
      printf("%-15s no runs\n", c.name.c_str());
      continue;
    }
    spread w = spread_of(wall);
    printf("%-15s %8.1f ms %16s ms %16s ms %8.1f ms %8.1f ms\n", c.name.c_str(), w.median,
           range(w.q1, w.q3, 1).c_str(), range(w.min, w.max, 1).c_str(), spread_of(user).median,
           spread_of(sys).median);
  }
  // Relies on glimmet being the first contestant. Times are divided within a round before the
  // median is taken: 12 ms against 30 ms gives 0.4, and below 1 glimmet took less.
  const contestant& g = m.contestants[0];
  for (bool cpu : {false, true}) {
    printf("%-15s %11s %19s %19s\n", cpu ? "CPU by round" : "wall by round", "median", "quartiles",
           "min-max");
    auto time = [cpu](const sample& x) { return cpu ? x.user_ms + x.sys_ms : x.wall_ms; };
    for (size_t i = 1; i < m.contestants.size(); ++i) {
      const contestant& o = m.contestants[i];
      std::vector<double> ratios;
      // add_rounds gives every contestant the same number of rounds, so r fits both. A round
      // counts only if both ran and the divisor is above 0, which a very short run's CPU time may
      // not be.
      for (size_t r = 0; r < g.rounds.size(); ++r)
        if (g.rounds[r].wall_ms >= 0 && o.rounds[r].wall_ms >= 0 && time(o.rounds[r]) > 0)
          ratios.push_back(time(g.rounds[r]) / time(o.rounds[r]));
      std::string name = g.name + "/" + o.name;
      if (ratios.empty()) {
        printf("%-15s no rounds\n", name.c_str());
        continue;
      }
      spread q = spread_of(ratios);
      printf("%-19s %7.3f %19s %19s\n", name.c_str(), q.median, range(q.q1, q.q3, 3).c_str(),
             range(q.min, q.max, 3).c_str());
    }
  }
  // The highest of the rounds, not their median; it stays 0 where glimmet ran as a process, and
  // the line is then left out.
  size_t heap = 0;
  for (const sample& s : g.rounds) heap = std::max(heap, s.heap);
  if (heap && m.nodes)
    printf("glimmet's peak heap: %.0f bytes per snapshot node (%.1f MB over %zu nodes)\n",
           static_cast<double>(heap) / static_cast<double>(m.nodes),
           static_cast<double>(heap) / 1e6, m.nodes);
}
