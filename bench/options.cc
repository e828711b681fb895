/*
 * Fills an options struct from the command line: parse walks argv once, value() picks out the text
 * after "--name=", and count_arg or scale_arg checks the numbers before they count. Fields that no
 * argument names keep the defaults they came with, and a repeated argument overwrites the earlier
 * one. The caller must let Google Benchmark take its own flags out of argv first, since parse
 * refuses what it does not know.
 */
#include "bench/options.h"

#include <cstdlib>
#include <cstring>

const char usage[] =
    "usage: glimmet_bench [--mode=synthetic|sys|confine|race|both|all] [--rounds=N] [--pairs=N]\n"
    "                     [--confinements=N] [--scale=X] [--no-find] [--glimmet=PATH]\n"
    "                     [--race=PATH] [benchmark flags]\n"
    "  Every run is kept to the first CPU it is given, then to the first two.\n"
    "  --mode     synthetic: a made-up sysfs; sys: this machine's /sys (as root);\n"
    "             confine: the confinement step; race: --race against --glimmet over\n"
    "             /sys (as root); both: synthetic and sys; all (default): all but race\n"
    "  --rounds   rounds over the synthetic tree (10)\n"
    "  --pairs    rounds over /sys, in sys and race (21)\n"
    "  --confinements  confinements timed, each in a child process (200)\n"
    "  --scale    the synthetic tree's size, 1 for 10,000 PCI functions and 50,000\n"
    "             other devices\n"
    "  --pci-scale, --other-scale  the sizes of those two parts alone (--scale)\n"
    "  --no-find  leave out the bare walk\n"
    "  --keep-tree  leave the synthetic tree where it was made, for profiling\n"
    "  --glimmet  the executable for sys (the one beside this program), and the one\n"
    "             that race measures against (the release build's:\n"
    "             " RELEASE_GLIMMET
    ")\n"
    "  --race     the executable that race times (/usr/sbin/glimmet, the installed\n"
    "             package's)\n"
    "  GLIMMET_BENCH_DIR: where the synthetic tree goes (/dev/shm)\n";

namespace {

// The value of --name=VALUE in arg, or null.
const char* value(const char* arg, const char* name) {
  // The '=' must follow the name at once, so "--pci-scale=2" or "--scaled=2" does not pass for
  // "--scale". "--rounds=5" gives "5", "--rounds=" gives an empty string rather than null, and a
  // bare "--rounds" gives null.
  size_t n = strlen(name);
  return strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

bool count_arg(const char* s, int* n) {
  char* end;
  long v = strtol(s, &end, 10);
  // Refuses empty text and trailing characters such as "10x". The range is checked while v is
  // still a long, so the cast cannot cut it; strtol clamps an overflowing number, which then
  // exceeds 100000.
  if (end == s || *end || v < 1 || v > 100000) return false;
  *n = static_cast<int>(v);
  return true;
}

bool scale_arg(const char* s, double* x) {
  char* end;
  *x = strtod(s, &end);
  // NaN fails both comparisons and infinity the last. As 0 and below are refused, -1 stays free to
  // mean "as scale" in pci_scale and other_scale.
  return end != s && !*end && *x > 0 && *x <= 100;
}

}  // namespace

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v;
    if ((v = value(a, "--mode"))) {
      bool all = strcmp(v, "all") == 0, both = strcmp(v, "both") == 0;
      // All four flags are set anew, so the last --mode wins: "both" turns confine off, and "all"
      // leaves race off.
      o->synthetic = all || both || strcmp(v, "synthetic") == 0;
      o->sys = all || both || strcmp(v, "sys") == 0;
      o->confine = all || strcmp(v, "confine") == 0;
      o->race = strcmp(v, "race") == 0;
      if (!o->synthetic && !o->sys && !o->confine && !o->race) return false;
    } else if ((v = value(a, "--rounds"))) {
      if (!count_arg(v, &o->rounds)) return false;
    } else if ((v = value(a, "--pairs"))) {
      if (!count_arg(v, &o->pairs)) return false;
    } else if ((v = value(a, "--confinements"))) {
      if (!count_arg(v, &o->confinements)) return false;
    } else if ((v = value(a, "--scale"))) {
      if (!scale_arg(v, &o->scale)) return false;
    } else if ((v = value(a, "--pci-scale"))) {
      if (!scale_arg(v, &o->pci_scale)) return false;
    } else if ((v = value(a, "--other-scale"))) {
      if (!scale_arg(v, &o->other_scale)) return false;
    } else if (strcmp(a, "--keep-tree") == 0) {
      o->keep_tree = true;
    } else if (strcmp(a, "--no-find") == 0) {
      o->find = false;
    } else if ((v = value(a, "--glimmet"))) {
      o->glimmet = v;
    } else if ((v = value(a, "--race"))) {
      o->raced = v;
    } else {
      return false;
    }
  }
  return true;
}
