// The tree-file loader. It builds the snapshot straight from the parser's
// events, so that no document is held beside it, and keeps its own stack of
// open objects and arrays: a tree of any depth costs no call stack.
#include "platform/treefile/treefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Where in the document a value stands.
enum class at : uint8_t { doc, node, prop, children, props, prom, ints, strings };

// The values serve twice, as indexes into key_names and as bit positions in the key masks, so a
// new key goes into both lists at the same place, before k_count, and k_count may not exceed 32.
enum field : uint8_t {
  k_none,
  k_init_fails,
  k_prom_init_fails,
  k_root,
  k_name,
  k_driver,
  k_nodeid,
  k_path,
  k_props,
  k_prom,
  k_children,
  k_ints,
  k_strings,
  k_type,
  k_fail,
  k_count
};

const char* const key_names[k_count] = {
    "",      "init_fails", "prom_init_fails", "root", "name",    "driver", "nodeid", "path",
    "props", "prom",       "children",        "ints", "strings", "type",   "fail"};

// The keys each kind of object takes.
constexpr uint32_t bit(field k) { return uint32_t{1} << k; }
constexpr uint32_t doc_keys = bit(k_init_fails) | bit(k_prom_init_fails) | bit(k_root);
constexpr uint32_t node_keys = bit(k_name) | bit(k_driver) | bit(k_nodeid) | bit(k_path) |
                               bit(k_props) | bit(k_prom) | bit(k_children);
constexpr uint32_t prop_keys =
    bit(k_name) | bit(k_ints) | bit(k_strings) | bit(k_type) | bit(k_fail);

enum class value { null, boolean, integer, number, string, object, array, binary };

const char* describe(value v) {
  switch (v) {
    case value::null:
      return "null";
    case value::boolean:
      return "a boolean";
    case value::integer:
      return "an integer";
    case value::number:
      return "a number with a fraction, an exponent or too many digits";
    case value::string:
      return "a string";
    case value::object:
      return "an object";
    case value::array:
      return "an array";
    case value::binary:
      return "binary data";
  }
  return "a value";
}

// One open object or array. Only a node's frame carries a node; arrays and properties leave it
// null, so code working inside an array finds the owner one frame further down.
struct frame {
  at kind;
  field current = k_none;  // objects: the key whose value is being read
  uint32_t seen = 0;       // objects: the keys read so far
  uint32_t index = 0;      // arrays: the element being read
  tarnel_node* node = nullptr;
};

// The handler that json::sax_parse calls as it reads. An event that does not fit the innermost
// frame sets error and answers false, which ends the parse, so the first fault is the one
// reported; the part of the tree built by then is left for treefile_parse to delete.
class loader {
 public:
  explicit loader(snapshot* s) : snap_(s) {}

  std::string error;
  bool init_fails = false;
  bool prom_init_fails = false;

  // The parser's events.
  bool null() {
    // For name, driver and path a null counts as the key's value, and the node's field stays as
    // add_node left it.
    if (at_node_string()) return done();
    return wrong(value::null);
  }
  bool boolean(bool b) {
    field k = current();
    if (in(at::doc) && k == k_init_fails) {
      init_fails = b;
      return done();
    }
    if (in(at::doc) && k == k_prom_init_fails) {
      prom_init_fails = b;
      return done();
    }
    if (in(at::prop) && k == k_fail) {
      fail_ = b;
      return done();
    }
    return wrong(value::boolean);
  }
  bool number_integer(json::number_integer_t v) { return integer(v, false); }
  // The parser sends integers without a minus sign here. Those above INT64_MAX are clamped and
  // flagged as huge, so that the range checks refuse them and no message quotes the clamped
  // figure.
  bool number_unsigned(json::number_unsigned_t v) {
    return integer(static_cast<int64_t>(v > INT64_MAX ? INT64_MAX : v), v > INT64_MAX);
  }
  // 1.0 and 1e3 arrive here too, as do integers too long for 64 bits, so all of them are refused
  // whatever their value.
  bool number_float(json::number_float_t, const json::string_t&) { return wrong(value::number); }
  bool binary(json::binary_t&) { return wrong(value::binary); }
  bool string(json::string_t& s) {
    // Values are handed on as NUL-terminated text, and strings_ separates its entries by NULs: one
    // string with a NUL inside would read as two while nstrings_ counted one.
    if (s.find('\0') != std::string::npos) return fail(where(true) + ": a string holds a NUL");
    if (at_node_string()) {
      tarnel_node* n = stack_.back().node;
      const char* copy = snap_->mem.str(s);
      if (current() == k_name) n->name = copy;
      if (current() == k_driver) n->driver = copy;
      if (current() == k_path) n->path = copy;
      return done();
    }
    if (in(at::prop) && current() == k_name) {
      prop_.name = snap_->mem.str(s);
      return done();
    }
    if (in(at::strings)) {
      strings_.append(s);
      strings_.push_back('\0');
      ++nstrings_;
      return done();
    }
    return wrong(value::string);
  }
  bool start_object(size_t) {
    if (stack_.empty()) {
      stack_.push_back({at::doc});
      return true;
    }
    if (in(at::doc) && current() == k_root) return begin_node(nullptr);
    // The top frame is the children array; the parent node sits in the frame below it.
    if (in(at::children)) return begin_node(stack_[stack_.size() - 2].node);
    if (in(at::props) || in(at::prom)) {
      // The members are reused from one property to the next, so everything is reset here;
      // otherwise a type or fail given for one property would carry over to its later siblings.
      prop_ = tarnel_prop{};
      prop_.node = stack_[stack_.size() - 2].node;
      prop_.kind = value_kind::none;
      fail_ = false;
      has_type_ = false;
      stack_.push_back({at::prop});
      return true;
    }
    return wrong(value::object);
  }
  bool key(json::string_t& name) {
    frame& f = stack_.back();
    uint32_t allowed = f.kind == at::doc ? doc_keys : f.kind == at::node ? node_keys : prop_keys;
    int k = k_count;
    for (int i = 1; i < k_count; ++i)
      if ((allowed & bit(static_cast<field>(i))) && name == key_names[i]) k = i;
    // The frame's current key is still the previous one at this point, so where(false) leaves it
    // out and the message quotes the offending key instead.
    if (k == k_count) return fail(where(false) + ": unknown key " + quote(name));
    if (f.seen & bit(static_cast<field>(k)))
      return fail(where(false) + ": key " + quote(name) + " given twice");
    f.seen |= bit(static_cast<field>(k));
    f.current = static_cast<field>(k);
    return true;
  }
  bool end_object() {
    frame f = stack_.back();
    if (f.kind == at::node) snap_->close(f.node);
    if (f.kind == at::prop) {
      if (!(f.seen & bit(k_name))) return fail(where(false) + ": a property needs a name");
      if (!(f.seen & (bit(k_ints) | bit(k_strings) | bit(k_type))))
        return fail(where(false) + ": a property needs ints, strings or type");
      if ((f.seen & bit(k_ints)) && (f.seen & bit(k_strings)))
        return fail(where(false) + ": a property holds either ints or strings, not both");
      // A type given in the file wins over the kind of the values. Without one, the checks above
      // guarantee ints or strings, so the kind is not none when the type is derived from it.
      if (has_type_)
        prop_.type = type_;
      else
        prop_.type =
            prop_.kind == value_kind::ints ? TARNEL_PROP_TYPE_INT : TARNEL_PROP_TYPE_STRING;
      // Applied at the end because fail may stand before or after the values in the object, and
      // end_array would overwrite a count set earlier.
      if (fail_) prop_.count = -1;
      props_.push_back(prop_);
    }
    if (f.kind == at::doc && !(f.seen & bit(k_root)) && !init_fails)
      return fail("the document has no root");
    // The checks above need the frame for their messages, so it goes last. done then sees the
    // container, and if that is an array, moves its index on.
    stack_.pop_back();
    return done();
  }
  bool start_array(size_t) {
    field k = current();
    at kind;
    if (in(at::node) && k == k_children)
      kind = at::children;
    else if (in(at::node) && (k == k_props || k == k_prom))
      kind = k == k_props ? at::props : at::prom;
    else if (in(at::prop) && (k == k_ints || k == k_strings))
      kind = k == k_ints ? at::ints : at::strings;
    else
      return wrong(value::array);
    // An ints or strings array opens while the enclosing property list is still being gathered, so
    // clearing props_ for it would lose the earlier properties.
    if (kind == at::props || kind == at::prom) props_.clear();
    ints_.clear();
    strings_.clear();
    nstrings_ = 0;
    stack_.push_back({kind});
    return true;
  }
  bool end_array() {
    frame f = stack_.back();
    stack_.pop_back();
    // With the array's frame gone, the top is its owner: the node for props and prom, or a
    // property, whose null node the value cases do not touch. A children array needs nothing here,
    // since begin_node passed the parent to add_node for every child.
    tarnel_node* n = stack_.back().node;
    auto count = [](size_t size) { return static_cast<uint32_t>(size); };
    switch (f.kind) {
      case at::props:
        n->props = snap_->mem.copy(props_.data(), props_.size());
        n->nprops = count(props_.size());
        break;
      case at::prom:
        // An empty prom array still gives the node a prom_props record, with a count of 0; a node
        // without the key does not get here.
        n->prom = snap_->mem.copy(
            prom_props{snap_->mem.copy(props_.data(), props_.size()), count(props_.size())});
        break;
      case at::ints:
        prop_.kind = value_kind::ints;
        prop_.values = snap_->mem.copy(ints_.data(), ints_.size());
        prop_.count = static_cast<int32_t>(ints_.size());
        break;
      case at::strings:
        prop_.kind = value_kind::strings;
        prop_.values = snap_->mem.copy(strings_.data(), strings_.size());
        // The count is of strings, not bytes: ["ab", "c"] is stored as five bytes, two of them
        // NULs, and counts 2.
        prop_.count = nstrings_;
        break;
      default:
        break;
    }
    return done();
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = ex.what();
    // Drops the library's bracketed identifier and keeps the text after it, which still gives the
    // line and column.
    size_t pos = what.find("] ");
    error = pos == std::string::npos ? what : what.substr(pos + 2);
    return false;
  }

 private:
  bool in(at kind) const { return !stack_.empty() && stack_.back().kind == kind; }
  field current() const { return stack_.empty() ? k_none : stack_.back().current; }
  bool at_node_string() const {
    field k = current();
    return in(at::node) && (k == k_name || k == k_driver || k == k_path);
  }

  // The node joins the tree as soon as its object opens, before its keys are read, so that its
  // children have a parent to name. The value is not whole yet, so done waits for end_object.
  bool begin_node(tarnel_node* parent) {
    tarnel_node* n = snap_->add_node(parent);
    stack_.push_back({at::node});
    stack_.back().node = n;
    return true;
  }

  bool integer(int64_t v, bool huge) {
    field k = current();
    if (in(at::ints)) {
      if (huge || v < INT32_MIN || v > UINT32_MAX)
        return fail(where(true) + ": " + (huge ? std::string("a number") : std::to_string(v)) +
                    " out of range (from -2147483648 to 4294967295)");
      // Both signed and unsigned spellings of a 32-bit value are taken and keep their bit pattern:
      // 4294967295 and -1 are both stored as -1, while 4294967296 was refused above.
      ints_.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
      return done();
    }
    if (in(at::node) && k == k_nodeid) {
      if (huge || v < INT32_MIN || v > INT32_MAX)
        return fail(where(true) + ": out of range (from -2147483648 to 2147483647)");
      stack_.back().node->nodeid = static_cast<int32_t>(v);
      return done();
    }
    if (in(at::prop) && k == k_type) {
      if (huge || v < INT32_MIN || v > INT32_MAX)
        return fail(where(true) + ": out of range (from -2147483648 to 2147483647)");
      type_ = static_cast<int32_t>(v);
      has_type_ = true;
      return done();
    }
    return wrong(value::integer);
  }

  // A value has been read whole: an array moves on to its next element.
  bool done() {
    if (!stack_.empty()) {
      at kind = stack_.back().kind;
      // The index thus names the element about to be read: after two elements it is 2, and a fault
      // in the third is reported at [2]. Objects are located by their current key instead.
      if (kind != at::doc && kind != at::node && kind != at::prop) ++stack_.back().index;
    }
    return true;
  }

  bool wrong(value got) {
    return fail((stack_.empty() ? std::string("the document") : where(true)) + ": " + expected() +
                " expected, not " + describe(got));
  }

  // Arrays are settled first because their frames have no current key. In the second switch the
  // default stands for the keys that take arrays: props, prom, children, ints and strings.
  std::string expected() const {
    if (stack_.empty()) return "an object";
    switch (stack_.back().kind) {
      case at::children:
        return "an object (a node)";
      case at::props:
      case at::prom:
        return "an object (a property)";
      case at::ints:
        return "an integer";
      case at::strings:
        return "a string";
      default:
        break;
    }
    switch (current()) {
      case k_init_fails:
      case k_prom_init_fails:
      case k_fail:
        return "a boolean";
      case k_root:
        return "an object (a node)";
      case k_name:
        return in(at::node) ? "a string or null" : "a string";
      case k_driver:
      case k_path:
        return "a string or null";
      case k_nodeid:
      case k_type:
        return "an integer";
      default:
        return "an array";
    }
  }

  // Where the value being read stands, as "root.children[2].props[0]";
  // with_key: down to the key being read of the innermost object.
  std::string where(bool with_key) const {
    // Each object adds its current key and each array its index. With frames doc (root), node
    // (children), children (2), node (props), props (0) and prop (type), the result is
    // root.children[2].props[0].type, or without the last key when with_key is false.
    std::string w;
    for (size_t i = 0; i < stack_.size(); ++i) {
      const frame& f = stack_[i];
      bool object = f.kind == at::doc || f.kind == at::node || f.kind == at::prop;
      if (!object) {
        w += '[';
        w += std::to_string(f.index);
        w += ']';
      } else if (f.current != k_none && (with_key || i + 1 < stack_.size())) {
        if (!w.empty()) w += ".";
        w += key_names[f.current];
      }
    }
    return w.empty() ? "the document" : w;
  }

  static std::string quote(const std::string& s) {
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw while the message is being made.
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  }

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  // Not owned: treefile_parse deletes the snapshot on failure and hands it to its caller on
  // success.
  snapshot* snap_;
  std::vector<frame> stack_;
  // The property being read, and the values and properties gathered for the
  // array being read: arrays of values and of properties do not nest.
  tarnel_prop prop_{};
  bool fail_ = false;
  int32_t type_ = 0;
  // Tells a type of 0 in the file from no type at all.
  bool has_type_ = false;
  std::vector<tarnel_prop> props_;
  std::vector<int32_t> ints_;
  std::string strings_;
  int32_t nstrings_ = 0;
};

}  // namespace

namespace {

// A tree file leaves nothing unread; its firmware may be said to be out of
// reach.
class unreachable_firmware : public source {
 public:
  bool open_prom() override { return false; }
  void load(tarnel_prop&) override {}
};

}  // namespace

snapshot* treefile_parse(std::string_view text, std::string* error) {
  auto* s = new snapshot;
  loader l(s);
  bool ok;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &l);
  } catch (const std::exception& e) {
    ok = false;
    l.error = e.what();
  }
  // A parse error outranks init_fails, so a broken file that also sets the flag still reports its
  // fault. The empty error is how callers recognise a failure that the file asked for.
  if (!ok || l.init_fails) {
    *error = ok ? std::string() : l.error;
    delete s;
    return nullptr;
  }
  if (l.prom_init_fails) s->src = std::make_unique<unreachable_firmware>();
  error->clear();
  return s;
}

snapshot* treefile_load(const char* path, std::string* error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return nullptr;
  }
  struct stat st;
  // Opening a directory read-only succeeds, so it is caught here, before the first read would
  // fail.
  int e = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (e) {
    *error = strerror(e);
    close(fd);
    return nullptr;
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // Saved before close, which may change errno; it has a meaning only when the last read returned
  // a negative number.
  e = errno;
  close(fd);
  if (n < 0) {
    *error = std::string("cannot read: ") + strerror(e);
    return nullptr;
  }
  return treefile_parse(text, error);
}
