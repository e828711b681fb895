// The tarnel operations, answered from a snapshot whatever source filled it.
#include <cstring>
#include <new>

#include "platform/snapshot.h"
#include "platform/values.h"

// The handle only borrows the snapshot: deleting it frees nothing else, and it does not keep the
// snapshot alive once tarnel_fini has deleted it.
struct tarnel_prom {
  snapshot* snap;
};

namespace {

// Set by each successful tarnel_adopt and cleared by tarnel_fini only when that same snapshot
// goes, so releasing an older snapshot leaves the newest one open to tarnel_prom_init.
snapshot* last_taken;  // what tarnel_prom_init opens

// Fetches a packed property's values as the kind of value asked for.
int fetch_packed(const tarnel_prop* h, int want, const void** out) {
  // The handle of a packed property is not the address of a real tarnel_prop: record and field
  // number are worked out from the pointer itself, so h must not be dereferenced.
  packed_props* r = packed_props::of(h);
  unsigned f = packed_props::field(h);
  const packed_field& field = r->fields[f];
  // One bit per field in loaded and failed: field 3 has 0x8. The cast to 16 bits would turn the
  // bit of a field numbered 16 or above into 0.
  auto bit = static_cast<uint16_t>(1u << f);
  if (field.lazy && !(r->loaded & bit)) {
    snapshot* s = r->node->snap();
    // Loaded once, whatever came of it: a value that failed stays failed.
    if (!s->src || !s->src->load_packed(*r, f)) r->failed |= bit;
    r->loaded |= bit;
  }
  if (r->failed & bit) return -1;
  if (field.type != want) return -1;
  // A text field is a single string held outside values, hence the fixed count of 1.
  if (field.text) {
    *out = field.text;
    return 1;
  }
  if (field.count) *out = &r->values[field.first];
  return field.count;
}

// Fetches a property's values as the kind of value asked for.
int fetch(tarnel_prop* p, int want, const void** out) {
  *out = nullptr;
  // A name that find did not match arrives here as null and becomes -1, so the lookups pass its
  // result on unchecked.
  if (!p) return -1;
  // Has to come before p->kind is read, since a packed handle has no such member behind it.
  if (packed_props::is_slot(p)) return fetch_packed(p, want, out);
  if (p->kind == value_kind::lazy) {
    snapshot* s = p->node->snap();
    // The source fills in *p itself; a kind that is still lazy afterwards is what marks the load
    // as failed.
    if (s->src) s->src->load(*p);
    // Loaded once, whatever came of it: a value that failed stays failed.
    if (p->kind == value_kind::lazy) {
      p->kind = value_kind::none;
      p->values = nullptr;
      p->count = -1;
    }
  }
  if (p->count < 0) return -1;
  if (p->kind == value_kind::raw) {
    // Firmware values carry no type: decode the bytes as what is asked for.
    auto* raw = static_cast<raw_value*>(const_cast<void*>(p->values));
    // For raw values count is a number of bytes, not of values: 8 bytes asked for as ints come
    // back as 2.
    size_t len = static_cast<size_t>(p->count);
    if (want == TARNEL_PROP_TYPE_STRING) {
      int n = count_strings(raw->bytes, len);
      if (n > 0) *out = raw->bytes;
      return n;
    }
    // A cell is 4 bytes, so a value of 6 bytes fails as ints but can still be asked for as
    // strings.
    if (len % 4) return -1;
    // Decoded on the first request and kept in the snapshot's arena, so later fetches hand out the
    // same array.
    if (!raw->cells) {
      int32_t* cells;
      try {
        // The extra byte keeps the request above zero when the value is empty.
        cells = static_cast<int32_t*>(p->node->snap()->mem.alloc(len + 1, alignof(int32_t)));
      } catch (const std::bad_alloc&) {
        return -1;  // no room to decode them: not fetched, this time
      }
      decode_cells(reinterpret_cast<const unsigned char*>(raw->bytes), len, cells);
      raw->cells = cells;
    }
    *out = raw->cells;
    return static_cast<int>(len / 4);
  }
  if (p->type != want) return -1;
  bool same = (want == TARNEL_PROP_TYPE_INT && p->kind == value_kind::ints) ||
              (want == TARNEL_PROP_TYPE_STRING && p->kind == value_kind::strings);
  if (!same) return 0;  // a type given without values of that kind
  if (p->count > 0) *out = p->values;
  return p->count;
}

const char* name_of(const tarnel_prop* p) {
  if (packed_props::is_slot(p)) return packed_props::of(p)->fields[packed_props::field(p)].name;
  return p->name;
}

// The distance from one handle of a node's properties to the next.
size_t stride(const tarnel_prop* first) {
  // Packed handles lie one byte apart, one per field, so plain tarnel_prop pointer arithmetic
  // would skip over them.
  return packed_props::is_slot(first) ? 1 : sizeof(tarnel_prop);
}

// Steps in bytes for that reason: i = 3 is 3 bytes on for packed properties, 3 *
// sizeof(tarnel_prop) for others.
tarnel_prop* nth(tarnel_prop* first, uint32_t i) {
  return reinterpret_cast<tarnel_prop*>(reinterpret_cast<char*>(first) + i * stride(first));
}

// Compares names in order, so the first of two equal names wins.
tarnel_prop* find(tarnel_prop* props, uint32_t n, const char* name) {
  if (!name) return nullptr;
  for (uint32_t i = 0; i < n; ++i)
    if (strcmp(name_of(nth(props, i)), name) == 0) return nth(props, i);
  return nullptr;
}

int lookup(tarnel_node_t node, const char* name, int want, const void** out) {
  *out = nullptr;
  if (!node) return -1;
  return fetch(find(node->props, node->nprops, name), want, out);
}

// Besides being a firmware node with properties, the node must come from the very snapshot the
// handle was opened on; one from another snapshot gets -1.
int prom_lookup(tarnel_prom_handle_t ph, tarnel_node_t node, const char* name, int want,
                const void** out) {
  *out = nullptr;
  if (!ph || !node || node->nodeid != TARNEL_NODE_FIRMWARE || !node->prom ||
      node->snap() != ph->snap)
    return -1;
  return fetch(find(node->prom->props, node->prom->count, name), want, out);
}

// The values for the caller, who may not want them.
template <class T>
int give(int n, const void* v, T** out) {
  // The fetches clear v before anything can fail, so on -1 the caller's pointer becomes null
  // rather than keeping an old value.
  if (out) *out = static_cast<T*>(const_cast<void*>(v));
  return n;
}

}  // namespace

// Takes ownership of s: one without a root is deleted here, and last_taken keeps its earlier
// value.
tarnel_node_t tarnel_adopt(snapshot* s) {
  if (!s || !s->root()) {
    delete s;
    return nullptr;
  }
  last_taken = s;
  return s->root();
}

void tarnel_fini(tarnel_node_t root) {
  // Only the root, at index 0, releases the snapshot; a call with any other node does nothing.
  if (!root || root->index) return;
  snapshot* s = root->snap();
  if (s == last_taken) last_taken = nullptr;
  delete s;
}

tarnel_prom_handle_t tarnel_prom_init() {
  snapshot* s = last_taken;
  // A snapshot without a source still gets a handle; with one, its open_prom decides.
  if (!s || (s->src && !s->src->open_prom())) return nullptr;
  return new tarnel_prom{s};
}

void tarnel_prom_fini(tarnel_prom_handle_t ph) { delete ph; }

int tarnel_walk_node(tarnel_node_t node, unsigned flag, void* arg,
                     int (*visitor)(tarnel_node_t, void*)) {
  if (!node || !visitor || flag != TARNEL_WALK_CHILD_FIRST) return -1;
  // Nodes are stored in walk order, so the walk is a loop over the subtree.
  snapshot* s = node->snap();
  // index to end, end excluded, is the node and all below it: index 5 and end 9 visit nodes 5 to
  // 8. Any result but TARNEL_WALK_CONTINUE ends the whole walk, which still returns 0.
  for (uint32_t i = node->index; i < node->end; ++i)
    if (visitor(&s->nodes[i], arg) != TARNEL_WALK_CONTINUE) break;
  return 0;
}

const char* tarnel_devfs_path(tarnel_node_t node) { return node ? node->path : nullptr; }
const char* tarnel_node_name(tarnel_node_t node) { return node ? node->name : nullptr; }
const char* tarnel_driver_name(tarnel_node_t node) { return node ? node->driver : nullptr; }
int tarnel_nodeid(tarnel_node_t node) { return node ? node->nodeid : TARNEL_NODE_PLAIN; }
tarnel_node_t tarnel_parent_node(tarnel_node_t node) { return node ? node->parent() : nullptr; }

tarnel_prop_t tarnel_prop_next(tarnel_node_t node, tarnel_prop_t prev) {
  if (!node || node->nprops == 0) return nullptr;
  if (!prev) return node->props;
  // The last property, or a prev outside this node's range, ends the iteration. The check for
  // nprops == 0 above keeps nprops - 1 from wrapping round.
  if (prev < node->props || prev >= nth(node->props, node->nprops - 1)) return nullptr;
  return reinterpret_cast<tarnel_prop*>(reinterpret_cast<char*>(prev) + stride(node->props));
}

const char* tarnel_prop_name(tarnel_prop_t prop) { return prop ? name_of(prop) : nullptr; }

// Answers from the stored type and loads nothing, so a lazy property's type can be known before
// its value is read.
int tarnel_prop_type(tarnel_prop_t prop) {
  if (!prop) return -1;
  if (packed_props::is_slot(prop))
    return packed_props::of(prop)->fields[packed_props::field(prop)].type;
  return prop->type;
}

int tarnel_prop_ints(tarnel_prop_t prop, int** out) {
  const void* v;
  int n = fetch(prop, TARNEL_PROP_TYPE_INT, &v);
  return give(n, v, out);
}

int tarnel_prop_strings(tarnel_prop_t prop, char** out) {
  const void* v;
  int n = fetch(prop, TARNEL_PROP_TYPE_STRING, &v);
  return give(n, v, out);
}

int tarnel_prop_lookup_ints(int dev, tarnel_node_t node, const char* name, int** out) {
  (void)dev;
  const void* v;
  int n = lookup(node, name, TARNEL_PROP_TYPE_INT, &v);
  return give(n, v, out);
}

int tarnel_prop_lookup_strings(int dev, tarnel_node_t node, const char* name, char** out) {
  (void)dev;
  const void* v;
  int n = lookup(node, name, TARNEL_PROP_TYPE_STRING, &v);
  return give(n, v, out);
}

int tarnel_prom_prop_lookup_ints(tarnel_prom_handle_t ph, tarnel_node_t node, const char* name,
                                 int** out) {
  const void* v;
  int n = prom_lookup(ph, node, name, TARNEL_PROP_TYPE_INT, &v);
  return give(n, v, out);
}

int tarnel_prom_prop_lookup_strings(tarnel_prom_handle_t ph, tarnel_node_t node, const char* name,
                                    char** out) {
  const void* v;
  int n = prom_lookup(ph, node, name, TARNEL_PROP_TYPE_STRING, &v);
  return give(n, v, out);
}
