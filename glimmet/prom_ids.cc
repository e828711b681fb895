/*
 * Fills ni's firmware ids for a firmware-defined node whose adapter type begins with "svga"; an id
 * whose lookup does not yield exactly one integer keeps its 0.
 */
#include "glimmet/probe.h"

void set_prom_ids(tarnel_node_t node) {
  if (tarnel_nodeid(node) != TARNEL_NODE_FIRMWARE) return;
  char* type;
  if (tarnel_prom_prop_lookup_strings(prom_hdl, node, "video-adapter-type", &type) != 1 ||
      !prefix_match(type, "svga"))
    return;
  int* v;
  if (tarnel_prom_prop_lookup_ints(prom_hdl, node, "vendor-id", &v) == 1) ni.prom_vendor_id = *v;
  if (tarnel_prom_prop_lookup_ints(prom_hdl, node, "device-id", &v) == 1) ni.prom_device_id = *v;
}
