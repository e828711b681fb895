// The benchmark's command line.
#pragma once

#include <string>

struct options {
  bool synthetic = true;
  bool sys = true;
  bool confine = true;
  bool race = false;
  int rounds = 10;
  int pairs = 21;
  int confinements = 200;
  double pci_scale = -1, other_scale = -1;  // -1: as scale
  double scale = 1;
  bool find = true;
  bool keep_tree = false;
  std::string glimmet;
  std::string raced = "/usr/sbin/glimmet";
};

extern const char usage[];

// False where argv holds anything but the options above.
bool parse(int argc, char** argv, options* o);
