#include <cstdio>
#include <cstring>

#include "glimmet/probe.h"

// The probe's module-level state: main takes and releases the handles, the
// visit and its two steps read them.
node_info ni;
tarnel_node_t root_node;
tarnel_prom_handle_t prom_hdl;

static void reset(tarnel_node_t node) {
  ni.phys_path = tarnel_devfs_path(node);
  ni.node_name = tarnel_node_name(node);
  ni.device_type = nullptr;
  ni.driver_name = tarnel_driver_name(node);
  ni.vendor_id = 0;
  ni.device_id = 0;
  ni.prom_vendor_id = 0;
  ni.prom_device_id = 0;
  ni.bus = -1;
  ni.dev = -1;
  ni.func = -1;
}

static void scan_props(tarnel_node_t node) {
  for (tarnel_prop_t p = tarnel_prop_next(node, nullptr); p; p = tarnel_prop_next(node, p)) {
    const char* name = tarnel_prop_name(p);
    int type = tarnel_prop_type(p);
    char* s;
    int* v;
    if (prefix_match(name, "device_type") && type == TARNEL_PROP_TYPE_STRING &&
        tarnel_prop_strings(p, &s) == 1)
      ni.device_type = s;
    if (prefix_match(name, "vendor-id") && type == TARNEL_PROP_TYPE_INT &&
        tarnel_prop_ints(p, &v) == 1)
      ni.vendor_id = *v;
    if (prefix_match(name, "device-id") && type == TARNEL_PROP_TYPE_INT &&
        tarnel_prop_ints(p, &v) == 1)
      ni.device_id = *v;
  }
}

// NVIDIA's display driver by its whole name: its other drivers, such as
// nvidia-gpu (the USB-C controller of a card) and nvidia-nvswitch, drive no
// display.
static bool is_display() {
  return prefix_match(ni.node_name, "display") || prefix_match(ni.device_type, "display") ||
         (ni.driver_name && strcmp(ni.driver_name, "nvidia") == 0);
}

static void report() {
  bool own = ni.vendor_id != 0 && ni.device_id != 0;
  bool prom = ni.prom_vendor_id != 0 && ni.prom_device_id != 0;
  if (!own && !prom) return;
  // Printing a null string is undefined; a node without a path still gets
  // its block.
  printf("Video device config - phys path: %s\n", ni.phys_path ? ni.phys_path : "(unknown)");
  if (ni.bus != -1 && ni.dev != -1 && ni.func != -1)
    printf("\tpci bus/device/function: 0x%.2x/0x%.2x/0x%.2x\n", static_cast<unsigned>(ni.bus),
           static_cast<unsigned>(ni.dev), static_cast<unsigned>(ni.func));
  if (own)
    printf("\tdevice config vendor-id/device-id: 0x%.4x/0x%.4x\n",
           static_cast<unsigned>(ni.vendor_id), static_cast<unsigned>(ni.device_id));
  if (prom)
    printf("\t(prom) config vendor-id/device-id: 0x%.4x/0x%.4x\n",
           static_cast<unsigned>(ni.prom_vendor_id), static_cast<unsigned>(ni.prom_device_id));
}

int node_callback(tarnel_node_t node, void* arg) {
  (void)arg;
  reset(node);
  scan_props(node);
  set_prom_ids(node);
  set_bdf(node);
  if (is_display()) report();
  return 0;
}
