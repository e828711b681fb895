/*
 * Decodes a node's reg property into ni.bus, ni.dev and ni.func, which keep the -1 from reset when
 * the parent is no PCI bus or reg is not found.
 */
#include "glimmet/probe.h"

void set_bdf(tarnel_node_t node) {
  char* type;
  if (tarnel_prop_lookup_strings(TARNEL_ANY_DEVICE, tarnel_parent_node(node), "device_type",
                                 &type) <= 0 ||
      !prefix_match(type, "pci"))
    return;
  int* reg;
  if (tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, node, "reg", &reg) <= 0 &&
      tarnel_prom_prop_lookup_ints(prom_hdl, node, "reg", &reg) <= 0)
    return;
  // phys.hi of the first address: bus, device and function of the function.
  uint32_t hi = static_cast<uint32_t>(reg[0]);
  // For example, 0x00011900 gives bus 1, device 3 and function 1.
  ni.bus = static_cast<int32_t>((hi & 0xFF0000) >> 16);
  ni.dev = static_cast<int32_t>((hi & 0xF800) >> 11);
  ni.func = static_cast<int32_t>((hi & 0x700) >> 8);
}
