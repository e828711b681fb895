// The in-memory snapshot behind the tarnel handles, and what a source needs
// to fill one. Sources build it; tarnel.cc answers every operation over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/tarnel.h"

// A bump allocator: nothing it hands out moves or goes away before the arena
// does, so pointers into it can be handed to callers for the snapshot's life.
class arena {
 public:
  void* alloc(size_t size, size_t align);
  const char* str(std::string_view s);  // a NUL-terminated copy
  template <class T>
  T* copy(const T& v) {
    return copy(&v, 1);
  }
  template <class T>
  T* copy(const T* p, size_t n) {
    if (n == 0) return nullptr;
    T* to = static_cast<T*>(alloc(n * sizeof(T), alignof(T)));
    for (size_t i = 0; i < n; ++i) to[i] = p[i];
    return to;
  }
  // Takes over what other handed out, which stays where it is.
  void adopt(arena&& other);
  size_t bytes() const { return bytes_; }

 private:
  void add_block(size_t size);

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t bytes_ = 0;
};

// How a property holds its values.
enum class value_kind : uint8_t {
  none,     // no values (a type given alone)
  ints,     // count int32 values
  strings,  // count NUL-terminated strings, one after the other
  raw,      // a raw_value of count bytes, typed only when fetched
  lazy,     // not read yet: the snapshot's source fills it in on first fetch
};

struct snapshot;
struct tarnel_prop;
struct packed_props;

// What filled a snapshot: the snapshot owns it, asks it whether the
// firmware's properties can be reached, and for what is still unread.
class source {
 public:
  virtual ~source() = default;
  // Whether the firmware's properties can be reached (tarnel_prom_init).
  virtual bool open_prom() { return true; }
  // Fills in kind, values and count of a lazy property, whose values hold
  // what the source left there to find it by. Whatever it leaves lazy
  // counts as a value that cannot be fetched.
  virtual void load(tarnel_prop& p) = 0;
  // Reads the lazy field f of a packed record into its values; false when
  // it cannot be fetched.
  virtual bool load_packed(packed_props& r, unsigned f) {
    (void)r, (void)f;
    return false;
  }
};

// A firmware value as read: its bytes, and their decoding as 32-bit cells,
// made the first time they are asked for as integers.
struct raw_value {
  const char* bytes;
  const int32_t* cells;
};

// A property of its own. A handle may instead be a slot of a packed record:
// its first byte tells which.
struct tarnel_prop {
  uint8_t tag;  // 0 here; a packed slot's has packed_props::slot_bit set
  value_kind kind;
  int32_t count;  // -1: fetching the values fails
  int32_t type;   // what tarnel_prop_type gives
  tarnel_node* node;
  const char* name;
  const void* values;  // for a lazy property, the source's own
};

// Properties that many nodes have alike (every PCI function's), kept in one
// small record per node: each field's name, type and where its values are
// is shared by every record, and each of the node's properties is one byte
// of its record, which its handle points to.
struct packed_field {
  const char* name;
  int32_t type;
  bool lazy;             // read by the source when first fetched
  uint8_t first, count;  // ints: values[first, first + count)
  const char* text;      // strings: the one value
  const char* where;     // lazy: what the source reads it from
};

struct packed_props {
  static constexpr size_t max_values = 11, max_slots = 8, max_fields = 16;
  static constexpr uint8_t slot_bit = 0x80;

  tarnel_node* node;
  const packed_field* fields;
  int32_t values[max_values];
  uint16_t loaded, failed;   // by field: lazy ones fetched, and those that failed
  uint8_t slots[max_slots];  // in the node's order: slot_bit | position << 4 | field

  // Adds field f as the node's next property.
  void add(unsigned f);
  // The record a slot handle points into, and the slot's field.
  static packed_props* of(const tarnel_prop* handle);
  static unsigned field(const tarnel_prop* handle) {
    return *reinterpret_cast<const uint8_t*>(handle) & 0xf;
  }
  static bool is_slot(const tarnel_prop* handle) {
    return *reinterpret_cast<const uint8_t*>(handle) & slot_bit;
  }
};

// The firmware's properties of a node that the firmware defined.
struct prom_props {
  tarnel_prop* props;
  uint32_t count;
};

struct tarnel_node {
  union {
    tarnel_node* parent;  // below the root
    snapshot* owner;      // at the root (index 0)
  } up;
  const char* name;
  const char* driver;
  const char* path;
  tarnel_prop* props;  // its first handle: a tarnel_prop, or a packed slot
  const prom_props* prom;
  uint32_t nprops;
  uint32_t index;  // position in walk order
  uint32_t end;    // one past the last node below this one
  int32_t nodeid;

  tarnel_node* parent() const { return index ? up.parent : nullptr; }
  // Found at the root: few operations need it.
  snapshot* snap() const;
};

// Nodes in walk order, in chunks so that a node never moves once added;
// each chunk below what the C library maps on its own (128 KiB), so that a
// small machine's snapshot takes no mapping to make and unmake.
class node_store {
 public:
  tarnel_node& operator[](size_t i) { return chunks_[i >> shift][i & (chunk - 1)]; }
  size_t size() const { return size_; }
  tarnel_node* add();

 private:
  static constexpr size_t shift = 10;
  static constexpr size_t chunk = size_t{1} << shift;
  std::vector<std::unique_ptr<tarnel_node[]>> chunks_;
  size_t size_ = 0;
};

// Everything a node leads to (names, paths, values) is in the snapshot's
// arena, or is a literal; the source keeps only its own means of reading
// what is left.
struct snapshot {
  node_store nodes;  // node i's subtree is nodes [i, nodes[i].end)
  arena mem;
  std::unique_ptr<source> src;  // null: nothing left unread, and the firmware can be reached

  // A new node below parent (null for the root), kind -1, nothing else set.
  // Nodes must be added in walk order; close() each one after its subtree.
  tarnel_node* add_node(tarnel_node* parent);
  void close(tarnel_node* n) { n->end = static_cast<uint32_t>(nodes.size()); }
  tarnel_node* root() { return nodes.size() ? &nodes[0] : nullptr; }
};

// The snapshot that tarnel_init hands out: each executable links the one
// source it takes its tree from. Null when none can be taken.
snapshot* take_snapshot();

// Hands a snapshot over to the tarnel operations, as tarnel_init does with the
// one it takes: it becomes the one that tarnel_prom_init opens, and
// tarnel_fini on the root releases it.
tarnel_node_t tarnel_adopt(snapshot* s);
