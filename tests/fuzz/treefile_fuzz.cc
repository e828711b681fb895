// Any bytes as a tree file: the loader answers with a snapshot or an error,
// and the probe walks whatever snapshot it gives.
#include <cstdio>
#include <string>

#include "glimmet/probe.h"
#include "platform/treefile/treefile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The probe's report is of no interest here, only that it can be made.
  stdout = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string error;
  snapshot* s = treefile_parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!s) {
    // No snapshot and no reason: only a file that asks for that.
    if (error.empty() &&
        std::string_view(reinterpret_cast<const char*>(data), size).find("init_fails") ==
            std::string_view::npos)
      __builtin_trap();
    return 0;
  }
  root_node = tarnel_adopt(s);
  prom_hdl = tarnel_prom_init();
  if (prom_hdl) tarnel_walk_node(root_node, TARNEL_WALK_CHILD_FIRST, nullptr, node_callback);
  tarnel_prom_fini(prom_hdl);
  tarnel_fini(root_node);
  return 0;
}
