// A test that needs what this machine lacks skips and says why. Where
// GLIMMET_NO_SKIP is set to anything but "" or 0 (the test preset, and so
// .ci/run) it fails instead: there every test must run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

inline bool skips_fail() {
  const char* v = std::getenv("GLIMMET_NO_SKIP");
  return v && *v && std::string(v) != "0";
}

// lack: "" where the machine has what the test needs, else why not.
#define NEEDS(lack)                                                                   \
  do {                                                                                \
    const std::string& why_not = (lack);                                              \
    if (!why_not.empty()) {                                                           \
      if (skips_fail()) FAIL() << why_not << " (and GLIMMET_NO_SKIP forbids a skip)"; \
      GTEST_SKIP() << why_not;                                                        \
    }                                                                                 \
  } while (0)
