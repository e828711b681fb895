#include "platform/sysfs/index_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysfs/builder.h"
#include "platform/sysfs/classify.h"
#include "platform/sysfs/fsio.h"
#include "platform/sysfs/full_walk.h"
#include "platform/sysfs/index_read.h"
#include "platform/sysfs/mounts.h"
#include "platform/sysfs/names.h"
#include "platform/sysfs/pci_reader.h"

namespace {

// Below this many PCI functions a second thread costs more than it saves;
// on one CPU it always does.
constexpr size_t read_ahead_from = 100;

// One folder on the way down to a device.
struct frame {
  uint32_t len;         // of its path, a prefix of the current entry's
  int fd;               // open, or -1 when not kept open
  tarnel_node* device;  // nearest device at or above it
  tarnel_node* made;    // the device it is, if any
  uint32_t asked = 0;   // how often a subfolder's presence was asked of it
  std::unique_ptr<std::vector<std::string>> dirs;  // its subfolders, once listed, sorted
  bool in_class = false;                           // a class device, or below one and no node
};

// The path of the devices folder, which every entry's begins with.
constexpr std::string_view devices = "/devices";

// Past this many subfolders asked for, a folder is listed once instead.
constexpr uint32_t list_after = 4;

class index_walk {
 public:
  index_walk(snapshot* s, builder& b, int top, pci_reader* ahead,
             const std::vector<const char*>& drivers, bool pci_alone)
      : s_(s), b_(b), ahead_(ahead), drivers_(drivers), pci_alone_(pci_alone) {
    stack_.push_back({static_cast<uint32_t>(devices.size()), top, s->root(), nullptr, 0, nullptr});
  }
  ~index_walk() {
    while (stack_.size() > 1) pop();
  }
  index_walk(const index_walk&) = delete;
  index_walk& operator=(const index_walk&) = delete;

  // The device v[i], and the devices on the way down to it. Where a folder
  // on the way is gone, or cannot be used, nothing below it is taken; the
  // folders above it stay on the stack, as the next entries may be below
  // them.
  void add(const std::vector<entry>& v, size_t i) {
    const entry& e = v[i];
    if (below_gone(e)) return;
    while (stack_.size() > 1 && !below(e, stack_.back().len)) pop();
    cur_ = e.path;
    for (uint32_t pos = stack_.back().len; pos < e.len;) {
      uint32_t end = pos + 1;
      while (end < e.len && e.path[end] != '/') ++end;
      if (!step(v, i, end)) {
        gone_.assign(e.path, end);
        return;
      }
      pos = end;
    }
  }

 private:
  // What is known of the folder that ends at end on the way to v[i].
  struct here {
    const entry& e;
    uint32_t end;
    bool last;        // the device itself
    size_t below_it;  // devices below it, up to list_after + 1
    frame& at;        // the nearest open folder above it
  };

  // Adds the folder that ends at end, the device it is if any, and pushes
  // it; false when it is gone or cannot be used.
  bool step(const std::vector<entry>& v, size_t i, uint32_t end) {
    const entry& e = v[i];
    bool last = end == e.len;
    size_t at = stack_.size() - 1;
    while (stack_[at].fd < 0) --at;
    rel_.assign(e.path + stack_[at].len + 1, end - stack_[at].len - 1);
    here h{e, end, last, count_below(v, last ? i + 1 : i, end), stack_[at]};
    scoped_fd fd;
    tarnel_node* made = nullptr;
    bool in_class = false;
    if (!(last ? listed_device(h, &fd, &made) : on_the_way(h, &fd, &made, &in_class))) return false;
    if (!keep(h)) fd.reset();
    tarnel_node* parent = stack_.back().device;
    stack_.push_back({end, fd, made ? made : parent, made, 0, nullptr, in_class});
    fd.release();  // the frame's now
    return true;
  }

  // A folder is opened where so many devices are below it that it is
  // cheaper to ask it of them than of the folder above. On the kernel's
  // own sysfs nothing is asked of a folder's devices but what is read
  // through their names, which an open would not spare.
  static bool many(const here& h) {
    return h.below_it > list_after && !fsio_current_tree().kernels_own;
  }
  // It stays open while there is something below it to open from it.
  bool keep(const here& h) const { return h.below_it > 0 && keep_open(stack_.size()); }

  bool open(const here& h, scoped_fd* fd) {
    fd->reset(open_beneath(h.at.fd, rel_.c_str(), O_PATH | O_DIRECTORY));
    return *fd >= 0;
  }

  // The device an index lists, opened where something is to be read in it:
  // a driver link, an of_node link, the subsystem link of one named as a
  // PCI function that bus pci did not list (where there is no bus index to
  // list it). A PCI function's files are read through its name from the
  // folder above, where nothing else is to be read in it.
  bool listed_device(const here& h, scoped_fd* fd, tarnel_node** made) {
    const entry& e = h.e;
    tarnel_node* parent = stack_.back().device;
    // What the second thread read of a PCI function leaves only its
    // of_node link to read, and tells that its folder is there.
    const pci_read* read = e.pci && ahead_ ? ahead_->take(e) : nullptr;
    if (read && !read->there) return false;
    const char* bound = e.driver ? drivers_[e.driver] : nullptr;
    bool link = e.bindable && !bound;
    // A function that bus pci lists is one; one that another index lists
    // and that is named as one is told by its subsystem link.
    folder_facts f{.name = last_part(), .listed = true, .listed_pci = e.pci};
    bool pci = classify(f) == folder_kind::pci_function;
    unsigned bus, dev, func;
    bool ask = !pci && pci_function_name(f.name, &bus, &dev, &func);
    pci_read mine;
    if (!read && pci && !b_.firmware_tree() && !many(h) &&
        (rel_.find('/') == std::string::npos || fsio_current_tree().kernels_own)) {
      read_pci(folder{.fd = h.at.fd, .driver = link, .pci = true}, &mine, rel_.c_str());
      if (!mine.there) return false;
      read = &mine;
    }
    bool reads = b_.firmware_tree() || (!read && (link || pci || ask));
    std::string target;
    if (reads && !b_.firmware_tree() && !read && !pci && !ask && !many(h)) {
      // Only its driver link is to be read: through its name, once it is
      // found to be a folder, which costs one look or none rather than an
      // open and a close.
      if (!there(h.at)) return false;
      target = link_target(h.at.fd, (rel_ + "/driver").c_str());
      size_t slash = target.rfind('/');
      bound = target.c_str() + (slash == std::string::npos ? 0 : slash + 1);
      *made = b_.device(parent, e.path, folder{.of_node = true, .bound = bound});
      return true;
    }
    if (reads || many(h)) {
      if (!open(h, fd)) return false;
    } else if (!read && !there(h.at)) {
      return false;
    }
    if (ask) {
      target = link_target(*fd, "subsystem");
      f.linked = !target.empty();
      f.to_pci = names_pci_bus(target);
      pci = classify(f) == folder_kind::pci_function;
    }
    *made = b_.device(
        parent, e.path,
        folder{.fd = *fd, .driver = link, .pci = pci, .of_node = true, .bound = bound}, read);
    return *made != nullptr;
  }

  // A folder on the way down, which is a device where it holds a uevent
  // file, or is a PCI root bus above a function that bus pci lists; opened
  // to read its of_node link, or for many below. One named as a PCI
  // function whose subsystem is bus pci is read as one, listed or not: a
  // bridge whose index link is missing is still the bridge its devices are
  // behind. A class device is none, nor is what is below one but a bus
  // device (*below_class).
  bool on_the_way(const here& h, scoped_fd* fd, tarnel_node** made, bool* below_class) {
    look kind = has_uevent(h.at.fd);
    if (kind == look::unusable) return false;
    folder_facts f{.uevent = kind == look::device,
                   .above_in_class = stack_.back().in_class,
                   .pci_below = h.e.pci};
    if (subsystem_tells(last_part(), f.uevent)) subsystem_here(h, &f);
    f.name = last_part();  // rel_ is as it was, but may have moved
    folder_kind k = classify(f);
    if (k == folder_kind::half_made) return false;  // with what is below it
    *below_class = in_class(f, k);
    bool pci = k == folder_kind::pci_function;
    bool device = is_node(k);
    if ((pci || many(h) || (device && b_.firmware_tree())) && !open(h, fd)) return false;
    // A device of another bus, that its index would have given with its
    // driver, where that index was not read.
    std::string target;
    const char* bound = nullptr;
    if (device && !pci && pci_alone_ && f.where == subsystem::bus) {
      target = link_target(h.at.fd, (rel_ + "/driver").c_str());
      size_t slash = target.rfind('/');
      bound = target.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    }
    if (device) {
      *made =
          b_.device(stack_.back().device, s_->mem.str(std::string_view(h.e.path, h.end)),
                    folder{.fd = *fd, .driver = pci, .pci = pci, .of_node = true, .bound = bound});
      // A PCI function half made or half gone, with what is below it.
      if (!*made) return false;
    }
    return true;
  }

  // What the subsystem link of the folder rel_ says it is, into f; the
  // folders on the way to it have been found to be no links.
  void subsystem_here(const here& h, folder_facts* f) {
    char target[PATH_MAX];
    constexpr std::string_view link = "/subsystem";
    rel_ += link;
    ssize_t n = read_link(h.at.fd, rel_.c_str(), target, sizeof target);
    rel_.resize(rel_.size() - link.size());
    f->linked = n >= 0;
    if (n < 0) return;
    f->to_pci = names_pci_bus(std::string(target, static_cast<size_t>(n)));
    f->where = subsystem_of(h.e.path + 1, h.end - 1, target, static_cast<size_t>(n));
  }

  // The name of the folder rel_ leads to.
  const char* last_part() const {
    size_t slash = rel_.rfind('/');
    return rel_.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  }

  // Whether e is below the folder last found gone (the entries come
  // in path order, each folder's before those below it). None of them is
  // taken, even where the device is back by the time they come: taken on
  // the way down to them, it would be made as a plain folder is, and they
  // the children of a device that was not there, or half there, when it
  // was read.
  bool below_gone(const entry& e) const {
    return !gone_.empty() && e.len > gone_.size() && e.path[gone_.size()] == '/' &&
           memcmp(e.path, gone_.data(), gone_.size()) == 0;
  }

  // Whether e is below the folder whose path is the first len bytes of the
  // current entry's.
  bool below(const entry& e, uint32_t len) const {
    return e.len > len && e.path[len] == '/' && memcmp(e.path, cur_, len) == 0;
  }

  // How many of the entries from v[j] on are below the folder whose path
  // is the first len bytes of the current entry's, counted up to one more
  // than list_after.
  size_t count_below(const std::vector<entry>& v, size_t j, uint32_t len) const {
    size_t n = 0;
    while (j + n < v.size() && n <= list_after && below(v[j + n], len)) ++n;
    return n;
  }

  // Whether the device's folder rel_, below the open folder f, is there:
  // on the kernel's own sysfs a bus lists only devices that are.
  bool there(frame& f) { return fsio_current_tree().kernels_own || has_folder(f); }

  // Whether the folder rel_ is there below the open folder f: asked of f,
  // or, of a folder with many devices in it, looked up in one listing of it.
  // Every folder on the way from f has been found to be no link.
  bool has_folder(frame& f) {
    if (rel_.find('/') != std::string::npos) {
      struct stat st;
      return stat_beneath(f.fd, rel_.c_str(), &st) && S_ISDIR(st.st_mode);
    }
    if (!f.dirs && ++f.asked > list_after) {
      scoped_fd fd(open_beneath(f.fd, ".", O_RDONLY | O_DIRECTORY));
      auto dirs = std::make_unique<std::vector<std::string>>();
      bool ok = fd >= 0 && for_each_entry(fd, [&](const char* name, unsigned char type) {
                  if (type == DT_DIR) dirs->emplace_back(name);
                });
      fd.reset();
      std::sort(dirs->begin(), dirs->end());
      if (ok) f.dirs = std::move(dirs);
    }
    if (f.dirs) return std::binary_search(f.dirs->begin(), f.dirs->end(), rel_);
    struct stat st;
    return stat_beneath(f.fd, rel_.c_str(), &st) && S_ISDIR(st.st_mode);
  }

  // Whether the folder rel_, below the open folder at, holds a uevent file:
  // the one look that a folder on the way down costs. It also tells that
  // the folder is no link (or not there, which what comes next finds out).
  enum class look { device, plain, unusable };
  look has_uevent(int at) {
    constexpr std::string_view uevent = "/uevent";
    rel_ += uevent;
    struct stat st;
    int fd = -1;
    // On the kernel's own sysfs no folder there is a link: one look
    // through the names.
    bool seen = fsio_current_tree().kernels_own
                    ? stat_beneath(at, rel_.c_str(), &st)
                    : (fd = open_beneath(at, rel_.c_str(), O_PATH)) >= 0;
    rel_.resize(rel_.size() - uevent.size());
    if (!seen) return errno == ENOENT ? look::plain : look::unusable;
    bool file = (fd < 0 || stat_open(fd, &st)) && S_ISREG(st.st_mode);
    if (fd >= 0) close(fd);
    return file ? look::device : look::plain;
  }

  void pop() {
    frame& f = stack_.back();
    if (f.fd >= 0) close(f.fd);
    if (f.made) s_->close(f.made);
    stack_.pop_back();
  }

  snapshot* s_;
  builder& b_;
  pci_reader* ahead_;
  const std::vector<const char*>& drivers_;
  bool pci_alone_;  // bus pci's index alone was read
  std::vector<frame> stack_;
  const char* cur_ = devices.data();
  std::string gone_;  // the path of the folder last found gone
  std::string rel_;
};

}  // namespace

bool sysfs_from_indexes(snapshot* s, sysfs_source* src, builder& b, devices_folder& top,
                        size_t* pci_listed) {
  std::vector<entry> v;
  std::vector<const char*> drivers;
  std::unique_ptr<pci_reader> ahead;
  auto hand_over = [&](const std::string& dir, std::vector<std::string>& names, bool bindable) {
    if (names.size() < read_ahead_from || usable_cpus() < 2) return false;
    ahead = std::make_unique<pci_reader>(src->sys(), dir, std::move(names), bindable);
    if (ahead->start(&names)) return true;
    ahead.reset();  // no second thread to be had: read them here
    return false;
  };
  std::vector<link_job> later;
  // What a device can give the probe beyond its place is a PCI function's
  // ids or a firmware node's. On the kernel's own sysfs every PCI function
  // is on bus pci alone, and a device of another bus that a function is
  // below is a node all the same, found on the way down to it: without a
  // firmware tree the other indexes add only nodes with nothing to report,
  // whose links were most of a small machine's calls (its memory blocks,
  // CPUs, ACPI devices).
  bool pci_alone = fsio_current_tree().kernels_own && !b.firmware_tree();
  bool ok =
      read_indexes(src->sys(), s->mem, hand_over, &v, pci_listed, &drivers, &later, pci_alone) &&
      (*pci_listed || !pci_functions_below(top));
  if (ahead) {
    ahead->help(std::move(later));
    ahead->share(s->mem, &v);
    ahead->add_to(&v);
  }
  if (ok) {
    std::stable_sort(v.begin(), v.end(), path_less);
    // A device that two indexes list is one device.
    size_t n = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (n && v[n - 1].len == v[i].len && memcmp(v[n - 1].path, v[i].path, v[i].len) == 0)
        v[n - 1].bindable |= v[i].bindable, v[n - 1].pci |= v[i].pci,
            v[n - 1].driver = v[n - 1].driver ? v[n - 1].driver : v[i].driver;
      else
        v[n++] = v[i];
    }
    v.resize(n);
    // A mask over a listed device, a folder on the way to one or a file read
    // in either hides what is there.
    if (const tree_mounts* m = src->tree().mounts; m && m->any_mask())
      for (size_t i = 0; i < n; ++i)
        if (m->masks_way_to(std::string_view(v[i].path + 1, v[i].len - 1))) fsio_note(EXDEV);
    index_walk w(s, b, top.fd, ahead.get(), drivers, pci_alone);
    for (size_t i = 0; i < n; ++i) w.add(v, i);
  }
  if (ahead) ahead->finish(s);
  return ok;
}
