#include "platform/sysfs/mounts.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "platform/sysfs/attrs.h"

namespace {

// Whether path is top or below it; both absolute, or both relative to one
// folder ("" being that folder).
bool at_or_below(std::string_view path, std::string_view top) {
  if (top.empty() || top == "/") return true;
  return path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '/');
}

// path (at or below top) relative to top: "" for top itself.
std::string_view below(std::string_view path, std::string_view top) {
  if (path.size() == top.size()) return {};
  return path.substr(top == "/" ? 1 : top.size() + 1);
}

// The folder rel below the absolute folder dir.
std::string join(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (rel.empty()) return out;
  if (out != "/") out += '/';
  out += rel;
  return out;
}

// A field of a mountinfo line, its \ooo escapes (space, tab, newline,
// backslash) undone; false where an escape is not one.
bool unescape(std::string_view field, std::string* out) {
  out->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (field.size() - i < 4) return false;
    unsigned v = 0;
    for (size_t k = 1; k <= 3; ++k) {
      char d = field[i + k];
      if (d < '0' || d > '7') return false;
      v = v << 3 | static_cast<unsigned>(d - '0');
    }
    if (v > 0xff) return false;
    *out += static_cast<char>(v);
    i += 3;
  }
  return true;
}

bool number(std::string_view s, unsigned* v) {
  if (s.empty() || s.size() > 9) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  *v = n;
  return true;
}

// One line: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAG...] - TYPE SOURCE
// SUPER_OPTIONS".
bool parse_line(std::string_view line, mount_line* m) {
  std::vector<std::string_view> f;
  for (size_t at = 0; at <= line.size();) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    f.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  auto dash = std::find(f.begin() + std::min<std::ptrdiff_t>(6, std::ssize(f)), f.end(), "-");
  if (f.size() < 10 || dash == f.end() || f.end() - dash < 4 || !number(f[0], &m->id) ||
      !number(f[1], &m->parent))
    return false;
  size_t colon = f[2].find(':');
  if (colon == std::string_view::npos || !number(f[2].substr(0, colon), &m->major) ||
      !number(f[2].substr(colon + 1), &m->minor))
    return false;
  if (!unescape(f[3], &m->root) || !unescape(f[4], &m->point) || m->root.empty() ||
      m->point.empty() || m->root[0] != '/' || m->point[0] != '/' || dash[1].empty())
    return false;
  m->fstype = dash[1];
  return true;
}

// The files read in a device's folder (builder.cc), besides the attribute
// files of a PCI function.
const char* const device_files[] = {"uevent", "subsystem", "driver", "of_node"};

bool read_in_device(std::string_view name) {
  return std::any_of(std::begin(device_files), std::end(device_files),
                     [&](const char* f) { return name == f; }) ||
         std::any_of(attr_files, attr_files + a_count, [&](const char* f) { return name == f; });
}

}  // namespace

bool parse_mountinfo(std::string_view text, std::vector<mount_line>* out) {
  out->clear();
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    mount_line m;
    if (!parse_line(text.substr(at, eol - at), &m)) {
      out->clear();
      return false;
    }
    out->push_back(std::move(m));
    at = eol + 1;
  }
  return !out->empty();
}

tree_mounts::tree_mounts(const std::vector<mount_line>& table, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || root[0] != '/') return;
  // The mounts at, above and below the root that a later one does not hide
  // (one at or above its point that it is not mounted on: the table need
  // not list a mount after the one it is mounted on, as a root that came
  // in place later shows). Only those bear on the tree.
  std::vector<const mount_line*> seen;
  for (const auto& m : table)
    if (at_or_below(m.point, root) || at_or_below(root, m.point)) seen.push_back(&m);
  auto mounted_on = [&](const mount_line* m, const mount_line* below_it) {
    for (size_t steps = 0; steps < table.size() && m->parent != m->id; ++steps) {
      if (m->parent == below_it->id) return true;
      auto up = std::find_if(table.begin(), table.end(),
                             [&](const mount_line& p) { return p.id == m->parent; });
      if (up == table.end()) return false;
      m = &*up;
    }
    return false;
  };
  std::vector<const mount_line*> in_sight;
  for (size_t i = 0; i < seen.size(); ++i) {
    bool hidden = false;
    for (size_t j = i + 1; j < seen.size() && !hidden; ++j)
      hidden = at_or_below(seen[i]->point, seen[j]->point) && !mounted_on(seen[i], seen[j]);
    if (!hidden) in_sight.push_back(seen[i]);
  }
  // The deepest mount in sight at or above an absolute path: what shows it.
  auto at = [&](std::string_view path) {
    const mount_line* best = nullptr;
    for (const mount_line* m : in_sight)
      if (at_or_below(path, m->point) && (!best || m->point.size() > best->point.size())) best = m;
    return best;
  };
  // The folder of its filesystem that m shows at the absolute path.
  auto shows = [](const mount_line& m, std::string_view path) {
    return join(m.root, below(path, m.point));
  };
  std::string devices = join(root, "devices");
  const mount_line* d = at(devices);
  const mount_line* r = at(root);
  if (!d || !r) return;
  known_ = true;
  dev_ = makedev(d->major, d->minor);
  // The tree is the filesystem that holds devices/, its root the folder
  // above; where devices/ is some other folder, the root's is the tree and
  // devices/ a mask.
  std::string d_shows = shows(*d, devices);
  const mount_line* tree = d;
  std::string tree_root;
  if (d_shows == "/devices") {
    tree_root = "/";
  } else if (d_shows.size() > 8 && d_shows.ends_with("/devices")) {
    tree_root = d_shows.substr(0, d_shows.size() - 8);
  } else {
    tree = r;
    tree_root = shows(*r, root);
  }
  auto add = [&](const mount_line& m, std::string_view rel) {
    std::string_view point = m.point.size() > root.size() ? std::string_view(m.point) : root;
    bool mask =
        m.major != tree->major || m.minor != tree->minor || shows(m, point) != join(tree_root, rel);
    mounts_.push_back({std::string(rel), mask});
    if (mask) masks_.emplace_back(rel);
  };
  add(*r, "");
  bool below_read = false;
  for (const mount_line* m : in_sight) {
    if (m == r || !at_or_below(m->point, root)) continue;
    std::string_view rel = below(m->point, root);
    add(*m, rel);
    for (std::string_view part : {"devices", "bus", "firmware/devicetree"})
      below_read |= at_or_below(rel, part) || at_or_below(part, rel);
  }
  whole_ = r->fstype == "sysfs" && !mounts_[0].mask && tree_root == "/" && !below_read;
}

const tree_mounts::shown* tree_mounts::showing(std::string_view path) const {
  const shown* best = nullptr;
  for (const auto& m : mounts_)
    if (at_or_below(path, m.at) && (!best || m.at.size() > best->at.size())) best = &m;
  return best;
}

bool tree_mounts::masked(std::string_view path) const {
  if (masks_.empty()) return false;
  const shown* s = showing(path);
  return s && s->mask;
}

bool tree_mounts::masks_way_to(std::string_view path) const {
  for (const auto& m : masks_) {
    if (!at_or_below(m, "devices")) continue;
    // The folder it masks is on the way, or the device's own.
    if (at_or_below(path, m)) return true;
    // A file of a folder on the way, or of the device's.
    size_t slash = m.rfind('/');
    std::string_view folder = std::string_view(m).substr(0, slash);
    if (at_or_below(path, folder) && read_in_device(std::string_view(m).substr(slash + 1)))
      return true;
  }
  return false;
}

bool tree_mounts::mask_at_or_below(std::string_view path) const {
  return std::any_of(masks_.begin(), masks_.end(),
                     [&](const std::string& m) { return at_or_below(m, path); });
}

tree_mounts read_tree_mounts(const char* root) {
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  std::vector<mount_line> table;
  if (n < 0 || !parse_mountinfo(text, &table)) return {};
  return tree_mounts(table, root);
}
