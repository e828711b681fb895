// The tarnel operations where a run of the whole program would not show a
// fault: exact-name lookups, type and count rules, the firmware gate.
#include "platform/tarnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/treefile/treefile.h"
#include "tests/test_source.h"

namespace {

// Takes the snapshot of a tree file's text the way the probe takes one.
class Tree {
 public:
  // The snapshot has to be in next_snapshot before tarnel_init runs, since that call takes it from
  // there. The PROM handle comes after, because tarnel_prom_init gives null when no snapshot was
  // taken. A parse error is reported but does not end the test.
  explicit Tree(const char* json) {
    std::string error;
    next_snapshot = treefile_parse(json, &error);
    EXPECT_EQ(error, "");
    root = tarnel_init("/", TARNEL_COPY_ALL);
    prom = tarnel_prom_init();
  }
  ~Tree() {
    // Released in the reverse order of the constructor, the handle before the tree.
    tarnel_prom_fini(prom);
    tarnel_fini(root);
  }
  // The nodes in walk order.
  std::vector<tarnel_node_t> nodes() {
    std::vector<tarnel_node_t> all;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
    // reaches it through arg.
    tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, &all, [](tarnel_node_t n, void* arg) {
      static_cast<std::vector<tarnel_node_t>*>(arg)->push_back(n);
      return TARNEL_WALK_CONTINUE;
    });
    return all;
  }
  tarnel_node_t root;
  tarnel_prom_handle_t prom;
};

// The root has no properties and one child, "n". "regs" stands before "reg", so a prefix match
// would find the wrong one, and "reg" occurs twice, so the first must win. The prom list repeats
// two names with other values, so a mix-up of the two lists shows in the result.
const char* const props_tree = R"({ "root": { "children": [ {
  "name": "n", "nodeid": -3,
  "props": [
    { "name": "regs", "ints": [1] },
    { "name": "reg", "ints": [2, 3] },
    { "name": "reg", "ints": [4] },
    { "name": "model", "strings": ["a", "bc"] },
    { "name": "typed-only", "type": 1 },
    { "name": "ints-typed-as-strings", "ints": [5], "type": 2 },
    { "name": "broken", "ints": [6], "fail": true }
  ],
  "prom": [ { "name": "reg", "ints": [7] }, { "name": "model", "strings": ["fw"] } ]
} ] } })";

TEST(Lookup, FindsTheFirstPropertyOfExactlyThatName) {
  Tree t(props_tree);
  // Index 0 is the root, which the walk visits first; index 1 is "n".
  tarnel_node_t n = t.nodes()[1];
  int* v;
  // Two values can only come from the first "reg", as "regs", the second "reg" and the firmware's
  // "reg" hold one each. ASSERT stops the test here, before v is read, if the lookup fails.
  ASSERT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "reg", &v), 2);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[1], 3);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "re", &v), -1);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "REG", &v), -1);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "regs", &v), 1);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, nullptr, &v), -1);
}

TEST(Lookup, AnswersOnlyForTheTypeAskedFor) {
  Tree t(props_tree);
  tarnel_node_t n = t.nodes()[1];
  int* v;
  char* s;
  ASSERT_EQ(tarnel_prop_lookup_strings(TARNEL_ANY_DEVICE, n, "model", &s), 2);
  EXPECT_STREQ(s, "a");
  // The strings lie one after another, each with its NUL: "a" takes bytes 0 and 1, so "bc" starts
  // at 2.
  EXPECT_STREQ(s + 2, "bc");
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "model", &v), -1);
  EXPECT_EQ(tarnel_prop_lookup_strings(TARNEL_ANY_DEVICE, n, "reg", &s), -1);
  // A type without values of that kind: found, with nothing in it.
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "typed-only", &v), 0);
  // The declared type wins over the kind of value given: the property counts as a string property
  // with no strings, and the int lookup below refuses it.
  EXPECT_EQ(tarnel_prop_lookup_strings(TARNEL_ANY_DEVICE, n, "ints-typed-as-strings", &s), 0);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "ints-typed-as-strings", &v), -1);
}

TEST(Lookup, FailedFetchAndNullNodeGiveMinusOne) {
  Tree t(props_tree);
  tarnel_node_t n = t.nodes()[1];
  // Starts out non-null, so the null check below proves that the failed lookup itself cleared it.
  int* v = reinterpret_cast<int*>(&v);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "broken", &v), -1);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, nullptr, "reg", &v), -1);
  // The root's parent is null, so a lookup one step above the top ends in -1 as well.
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, tarnel_parent_node(t.root), "reg", &v), -1);
}

TEST(PropNext, GivesEachPropertyOnceInOrder) {
  Tree t(props_tree);
  tarnel_node_t n = t.nodes()[1];
  std::vector<std::string> names;
  // Null asks for the first property, and each result is the position for the next call. Both
  // "reg" entries must appear, so the step cannot go by name.
  for (tarnel_prop_t p = tarnel_prop_next(n, nullptr); p; p = tarnel_prop_next(n, p))
    names.push_back(tarnel_prop_name(p));
  EXPECT_EQ(names, (std::vector<std::string>{"regs", "reg", "reg", "model", "typed-only",
                                             "ints-typed-as-strings", "broken"}));
  EXPECT_EQ(tarnel_prop_next(t.root, nullptr), nullptr);
  // A property of another node does not lead into this one's.
  EXPECT_EQ(tarnel_prop_next(t.root, tarnel_prop_next(n, nullptr)), nullptr);
}

TEST(PropFetch, CountsAndTypes) {
  Tree t(props_tree);
  tarnel_node_t n = t.nodes()[1];
  tarnel_prop_t p = tarnel_prop_next(n, nullptr);  // regs
  int* v;
  char* s;
  EXPECT_EQ(tarnel_prop_type(p), TARNEL_PROP_TYPE_INT);
  EXPECT_EQ(tarnel_prop_ints(p, &v), 1);
  EXPECT_EQ(tarnel_prop_strings(p, &s), -1);
  // Four steps from "regs": reg, reg, model, typed-only.
  for (int i = 0; i < 4; ++i) p = tarnel_prop_next(n, p);  // typed-only
  EXPECT_EQ(tarnel_prop_ints(p, &v), 0);
  p = tarnel_prop_next(n, p);  // ints-typed-as-strings
  EXPECT_EQ(tarnel_prop_type(p), TARNEL_PROP_TYPE_STRING);
  p = tarnel_prop_next(n, p);  // broken
  // The type is still known for a property whose fetch fails; only asking for its values gives -1.
  EXPECT_EQ(tarnel_prop_type(p), TARNEL_PROP_TYPE_INT);
  EXPECT_EQ(tarnel_prop_ints(p, &v), -1);
  EXPECT_EQ(tarnel_prop_ints(nullptr, &v), -1);
}

TEST(PromLookup, OnlyForFirmwareDefinedNodes) {
  Tree t(R"({ "root": { "nodeid": -3, "prom": [ { "name": "reg", "ints": [1] } ], "children": [
    { "nodeid": -2, "prom": [ { "name": "reg", "ints": [2] } ] },
    { "nodeid": -3, "prom": [ { "name": "reg", "ints": [3] }, { "name": "model", "strings": ["fw"] } ],
      "props": [ { "name": "own", "ints": [4] } ] } ] } })");
  // In walk order n[0] is the root (nodeid -3), n[1] the child with -2 and n[2] the child with -3.
  auto n = t.nodes();
  int* v;
  char* s;
  ASSERT_EQ(tarnel_prom_prop_lookup_ints(t.prom, n[0], "reg", &v), 1);
  EXPECT_EQ(*v, 1);
  // This node does have a firmware "reg" in the tree file; its nodeid of -2 alone keeps the lookup
  // from answering.
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(t.prom, n[1], "reg", &v), -1);
  ASSERT_EQ(tarnel_prom_prop_lookup_ints(t.prom, n[2], "reg", &v), 1);
  EXPECT_EQ(*v, 3);
  ASSERT_EQ(tarnel_prom_prop_lookup_strings(t.prom, n[2], "model", &s), 1);
  EXPECT_STREQ(s, "fw");
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(t.prom, n[2], "regs", &v), -1);
  // Firmware and own properties are apart.
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(t.prom, n[2], "own", &v), -1);
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n[2], "reg", &v), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(nullptr, n[2], "reg", &v), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(t.prom, nullptr, "reg", &v), -1);
}

TEST(Walk, VisitsASubtreeAndStopsWhenTheVisitorSays) {
  Tree t(R"({ "root": { "name": "r", "children": [
    { "name": "a", "children": [ { "name": "a1" }, { "name": "a2" } ] }, { "name": "b" } ] } })");
  // Parents come before their children, and a subtree is finished before the next sibling: r, a,
  // a1, a2, b.
  auto all = t.nodes();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_STREQ(tarnel_node_name(all[3]), "a2");
  EXPECT_EQ(tarnel_parent_node(all[3]), all[1]);
  EXPECT_EQ(tarnel_parent_node(all[4]), all[0]);
  EXPECT_EQ(tarnel_parent_node(all[0]), nullptr);

  std::vector<std::string> seen;
  auto record = [](tarnel_node_t n, void* arg) {
    auto* names = static_cast<std::vector<std::string>*>(arg);
    names->push_back(tarnel_node_name(n));
    // Returns 1 at the second name to end the walk, so a2 must not be recorded.
    return names->size() == 2 ? 1 : TARNEL_WALK_CONTINUE;
  };
  // A walk that the visitor cuts short still returns 0; -1 is for bad arguments, as in the last
  // two calls.
  EXPECT_EQ(tarnel_walk_node(all[1], TARNEL_WALK_CHILD_FIRST, &seen, record), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a1"}));
  EXPECT_EQ(tarnel_walk_node(all[0], 1, &seen, record), -1);
  EXPECT_EQ(tarnel_walk_node(nullptr, TARNEL_WALK_CHILD_FIRST, &seen, record), -1);
}

TEST(Init, TakesTheWholeTreeOnly) {
  std::string error;
  next_snapshot = treefile_parse(R"({ "root": {} })", &error);
  // The refused call must leave the snapshot in place, or the tarnel_init after it would have
  // nothing to take.
  EXPECT_EQ(tarnel_init("/pci@0,0", TARNEL_COPY_ALL), nullptr);
  tarnel_node_t root = tarnel_init("/", TARNEL_COPY_ALL);
  ASSERT_NE(root, nullptr);
  // The root in the file is empty, so these are the defaults: no name, no path, and a nodeid of
  // TARNEL_NODE_PLAIN.
  EXPECT_EQ(tarnel_node_name(root), nullptr);
  EXPECT_EQ(tarnel_devfs_path(root), nullptr);
  EXPECT_EQ(tarnel_nodeid(root), TARNEL_NODE_PLAIN);
  tarnel_fini(root);
  // Nothing to take: no snapshot, and no PROM handle for it.
  EXPECT_EQ(tarnel_init("/", TARNEL_COPY_ALL), nullptr);
  EXPECT_EQ(tarnel_prom_init(), nullptr);
}

}  // namespace
