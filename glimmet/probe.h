// The video device probe: one record, one visitor, and the two steps that
// fill the record's location and firmware identity.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/tarnel.h"

// What the visit of one node gathers; reset at every visit.
struct node_info {
  const char* phys_path;
  const char* node_name;
  const char* device_type;
  const char* driver_name;
  int32_t vendor_id;
  int32_t device_id;
  int32_t prom_vendor_id;
  int32_t prom_device_id;
  int32_t bus;
  int32_t dev;
  int32_t func;
};

extern node_info ni;
extern tarnel_node_t root_node;
extern tarnel_prom_handle_t prom_hdl;

// The walk's visitor: gathers, tests and reports one node. Always 0.
int node_callback(tarnel_node_t node, void* arg);

// PCI bus, device and function of a node below a PCI bus, into ni.
void set_bdf(tarnel_node_t node);

// Vendor and device ids of a firmware-defined SVGA adapter, into ni.
void set_prom_ids(tarnel_node_t node);

// Whether s begins with the literal; case counts.
inline bool prefix_match(const char* s, const char* literal) {
  return s && strncmp(s, literal, strlen(literal)) == 0;
}
