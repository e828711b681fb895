// The device-tree layer: a snapshot of the device tree, walked and queried
// through opaque handles. A null handle means there is none.
//
// Everything a handle leads to (names, paths, property values) belongs to the
// snapshot, or to the PROM handle for firmware properties, and stays valid
// until that is released; callers free nothing they are handed.
#pragma once

#include <cstdint>

struct tarnel_node;
struct tarnel_prop;
struct tarnel_prom;
typedef tarnel_node* tarnel_node_t;
typedef tarnel_prop* tarnel_prop_t;
typedef tarnel_prom* tarnel_prom_handle_t;

// tarnel_init flags: the whole subtree, with minor-node data and properties.
// Every snapshot holds all of that; the flags are accepted for the callers'
// sake and not otherwise examined.
constexpr unsigned TARNEL_COPY_ALL = 0xDF07;

// tarnel_walk_node flag: depth first, a node's children before its siblings.
constexpr unsigned TARNEL_WALK_CHILD_FIRST = 0;
// Visitor result that lets the walk go on; any other value ends it.
constexpr int TARNEL_WALK_CONTINUE = 0;

// Property value types.
constexpr int TARNEL_PROP_TYPE_INT = 1;
constexpr int TARNEL_PROP_TYPE_STRING = 2;

// Selector for the property lookups: any device.
constexpr int TARNEL_ANY_DEVICE = -2;

// Node kinds (tarnel_nodeid).
constexpr int TARNEL_NODE_PLAIN = -1;
constexpr int TARNEL_NODE_SELF_ID = -2;   // self-identifying, such as a PCI function
constexpr int TARNEL_NODE_FIRMWARE = -3;  // defined by the firmware

// Takes a snapshot of the tree below path; only "/" is known. Null on
// failure.
tarnel_node_t tarnel_init(const char* path, unsigned flags);
void tarnel_fini(tarnel_node_t root);

// Opens the firmware's properties of the snapshot taken last. Null on failure.
tarnel_prom_handle_t tarnel_prom_init();
void tarnel_prom_fini(tarnel_prom_handle_t ph);

// Calls visitor(node, arg) for node and every node below it, node first,
// depth first with children before later siblings, until the visitor answers
// something other than TARNEL_WALK_CONTINUE. 0 after a walk, -1 when node is
// null or the flag is not known.
int tarnel_walk_node(tarnel_node_t node, unsigned flag, void* arg,
                     int (*visitor)(tarnel_node_t, void*));

// The node's physical path, or null when the tree gives none.
const char* tarnel_devfs_path(tarnel_node_t node);
const char* tarnel_node_name(tarnel_node_t node);
const char* tarnel_driver_name(tarnel_node_t node);
int tarnel_nodeid(tarnel_node_t node);
tarnel_node_t tarnel_parent_node(tarnel_node_t node);

// The node's own properties in order: pass null to get the first.
tarnel_prop_t tarnel_prop_next(tarnel_node_t node, tarnel_prop_t prev);
const char* tarnel_prop_name(tarnel_prop_t prop);
int tarnel_prop_type(tarnel_prop_t prop);

// The number of values, with *out addressing the first (strings follow one
// another, each ended by a NUL); -1 when the property holds no values of that
// kind or they cannot be fetched.
int tarnel_prop_ints(tarnel_prop_t prop, int** out);
int tarnel_prop_strings(tarnel_prop_t prop, char** out);

// The same for the node's own property whose name is exactly name; -1 when
// there is none or the node is null.
int tarnel_prop_lookup_ints(int dev, tarnel_node_t node, const char* name, int** out);
int tarnel_prop_lookup_strings(int dev, tarnel_node_t node, const char* name, char** out);

// The same for the firmware's properties of a node that the firmware defined;
// -1 for any other node.
int tarnel_prom_prop_lookup_ints(tarnel_prom_handle_t ph, tarnel_node_t node, const char* name,
                                 int** out);
int tarnel_prom_prop_lookup_strings(tarnel_prom_handle_t ph, tarnel_node_t node, const char* name,
                                    char** out);
