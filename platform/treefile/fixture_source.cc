// The test executable's source: the tree file that GLIMMET_TREE names.
#include <cstdio>
#include <cstdlib>

#include "platform/confine.h"
#include "platform/treefile/treefile.h"

snapshot* take_snapshot() {
  const char* path = getenv("GLIMMET_TREE");
  confine_to(path && *path ? path : nullptr);
  std::string error;
  snapshot* s = nullptr;
  if (!path || !*path)
    error = "GLIMMET_TREE is not set";
  else
    s = treefile_load(path, &error);
  if (!s && !error.empty()) {
    // A broken test input is no failure of the probe's own: it gets its own
    // status, before anything is printed.
    fprintf(stderr, "glimmet-fixture: %s%s%s\n", path && *path ? path : "",
            path && *path ? ": " : "", error.c_str());
    exit(2);
  }
  return s;
}
