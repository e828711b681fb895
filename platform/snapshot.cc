/*
 * Provides the storage behind a snapshot: an arena that carves values out of large blocks, a store
 * that adds nodes in chunks so that they never move, and property slots of one byte each. Nodes
 * find their snapshot by climbing to the root.
 */
#include "platform/snapshot.h"

#include <cstddef>
#include <cstring>

namespace {
constexpr size_t block_size = size_t{64} * 1024;
}

void* arena::alloc(size_t size, size_t align) {
  size_t pad = reinterpret_cast<uintptr_t>(next_) % align;
  if (pad) pad = align - pad;
  if (size + pad > left_) {
    // A value larger than a block gets a block of its own, so that the
    // current block's free space is not thrown away.
    if (size + align > block_size / 4) {
      // The extra align bytes leave room to round p up. next_ and left_ stay as they are, so later
      // small values go on filling the current block.
      add_block(size + align);
      char* p = blocks_.back().get();
      size_t off = reinterpret_cast<uintptr_t>(p) % align;
      return p + (off ? align - off : 0);
    }
    add_block(block_size);
    next_ = blocks_.back().get();
    left_ = block_size;
    pad = reinterpret_cast<uintptr_t>(next_) % align;
    if (pad) pad = align - pad;
  }
  char* p = next_ + pad;
  next_ = p + size;
  left_ -= size + pad;
  return p;
}

void arena::add_block(size_t size) {
  // Owned before the list of blocks may grow: a failure there frees it.
  std::unique_ptr<char[]> block(new char[size]);
  blocks_.push_back(std::move(block));
  bytes_ += size;
}

const char* arena::str(std::string_view s) {
  char* p = static_cast<char*>(alloc(s.size() + 1, 1));
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Only the owning pointers move, so values handed out by other stay where they are. This arena
// goes on in its own current block, and other is left empty but usable.
void arena::adopt(arena&& other) {
  for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
  bytes_ += other.bytes_;
  other.blocks_.clear();
  other.next_ = nullptr;
  other.left_ = 0;
  other.bytes_ = 0;
}

tarnel_node* node_store::add() {
  // True when size_ is a multiple of chunk, the first node included; the mask needs chunk to be a
  // power of two.
  if ((size_ & (chunk - 1)) == 0) {
    std::unique_ptr<tarnel_node[]> nodes(new tarnel_node[chunk]);
    chunks_.push_back(std::move(nodes));
  }
  return &(*this)[size_++];
}

tarnel_node* snapshot::add_node(tarnel_node* parent) {
  uint32_t index = static_cast<uint32_t>(nodes.size());
  tarnel_node* n = nodes.add();
  *n = tarnel_node{};
  // up holds the owner in the root, index 0, and the parent in other nodes; snap tells them apart
  // by index.
  if (index)
    n->up.parent = parent;
  else
    n->up.owner = this;
  n->index = index;
  n->end = index + 1;
  n->nodeid = TARNEL_NODE_PLAIN;
  return n;
}

snapshot* tarnel_node::snap() const {
  const tarnel_node* n = this;
  while (n->index) n = n->up.parent;
  return n->up.owner;
}

void packed_props::add(unsigned f) {
  for (unsigned i = 0; i < max_slots; ++i)
    if (!(slots[i] & slot_bit)) {
      // Bits 4 to 6 hold the slot's own position, the low bits f: slot 2 with f = 3 stores 0x23
      // besides slot_bit.
      slots[i] = static_cast<uint8_t>(slot_bit | i << 4 | f);
      return;
    }
}

// A handle is the address of a slot byte. The position stored in it leads back to slot 0, and the
// offset of slots from there to the record.
packed_props* packed_props::of(const tarnel_prop* handle) {
  const auto* slot = reinterpret_cast<const uint8_t*>(handle);
  unsigned position = (*slot >> 4) & 7;
  const uint8_t* record = slot - position - offsetof(packed_props, slots);
  return reinterpret_cast<packed_props*>(const_cast<uint8_t*>(record));
}
