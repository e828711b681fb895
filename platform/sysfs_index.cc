// The devices as the kernel indexes them: the targets of the links in
// bus/*/devices, class/* and block, and the folders on the way down to them
// that hold a uevent file. Of the rest of devices/ nothing is opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/fsio.h"
#include "platform/sysfs_build.h"
#include "platform/sysfs_names.h"

namespace {

// A device that an index lists.
struct entry {
  const char* path;  // "/devices/...", kept by the snapshot
  uint32_t len;
  bool bindable;  // on a bus that has drivers
  bool pci;       // on bus pci
};

// Names of the entries of the folder fd of the given type; false when the
// listing breaks off or holds an entry of the type refused.
bool names_of(int fd, unsigned char type, unsigned char refused, std::vector<std::string>* out) {
  bool bad = false;
  bool ok = for_each_entry(fd, [&](const char* name, unsigned char t) {
    if (t == type) out->emplace_back(name);
    if (t == refused) bad = true;
  });
  return ok && !bad;
}

// The entries for the links names of the index folder dir (relative to the
// root, open as fd) that lead below devices/, their paths kept in mem.
void read_links(int fd, const std::string& dir, const std::vector<std::string>& names, arena& mem,
                bool bindable, bool pci, std::vector<entry>* out) {
  char target[PATH_MAX];
  std::string path;
  for (const auto& name : names) {
    ssize_t n = readlinkat(fd, name.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) continue;
    // Gone, or leading elsewhere: passed over.
    if (!resolve_link(dir.data(), dir.size(), target, static_cast<size_t>(n), &path) ||
        !is_below(path, "devices"))
      continue;
    char* kept = static_cast<char*>(mem.alloc(path.size() + 2, 1));
    kept[0] = '/';
    memcpy(kept + 1, path.data(), path.size() + 1);
    out->push_back({kept, static_cast<uint32_t>(path.size() + 1), bindable, pci});
  }
}

class collector {
 public:
  collector(snapshot* s, int sys) : s_(s), sys_(sys) {}

  // Every link of the index folder dir (relative to the root) that leads
  // below devices/, unless hand_over(dir, names) takes them over. False
  // when it cannot be read or holds a folder where the links should be.
  template <class F>
  bool index(const std::string& dir, bool bindable, bool pci, F hand_over) {
    int fd = open_beneath(sys_, dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    std::vector<std::string> links;
    bool ok = names_of(fd, DT_LNK, DT_DIR, &links);
    if (ok && !hand_over(dir, links)) read_links(fd, dir, links, s_->mem, bindable, pci, &entries);
    close(fd);
    return ok;
  }
  bool index(const std::string& dir, bool bindable, bool pci) {
    return index(dir, bindable, pci,
                 [](const std::string&, std::vector<std::string>&) { return false; });
  }

  // The subfolders of dir (relative to the root); false when it cannot be
  // read.
  bool folders(const char* dir, std::vector<std::string>* out) {
    int fd = open_beneath(sys_, dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool ok = names_of(fd, DT_DIR, DT_UNKNOWN, out);
    close(fd);
    return ok;
  }

  std::vector<entry> entries;

 private:
  snapshot* s_;
  int sys_;
};

// Byte order of the names at each level: as whole paths, with '/' below
// every other byte (no name holds a '/' or a NUL).
bool path_less(const entry& a, const entry& b) {
  size_t n = std::min(a.len, b.len);
  size_t i = 0;
  // Paths share long beginnings: eight bytes at a time over those.
  for (uint64_t x, y; i + 8 <= n; i += 8) {
    memcpy(&x, a.path + i, 8);
    memcpy(&y, b.path + i, 8);
    if (x != y) break;
  }
  while (i < n && a.path[i] == b.path[i]) ++i;
  if (i == n) return a.len < b.len;
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
  return key(a.path[i]) < key(b.path[i]);
}

// Fills c from the indexes; hand_over(dir, names, bindable) may take over
// reading the links of bus pci.
template <class F>
bool collect(collector& c, int sys, F hand_over) {
  std::vector<std::string> buses, classes;
  if (!c.folders("bus", &buses) || !c.folders("class", &classes)) return false;
  // Bus pci first, so that its functions can be read while the rest is.
  std::stable_partition(buses.begin(), buses.end(),
                        [](const std::string& b) { return b == "pci"; });
  for (const auto& bus : buses) {
    std::string dir = "bus/" + bus + "/devices";
    struct stat st;
    // A bus going away as it is read (its module unloaded) is no reason
    // to give up on the indexes.
    if (fstatat(sys, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
    // No device of a bus without drivers can be bound to one: its devices'
    // folders need not be looked into for a driver link. Where the drivers
    // cannot be listed, any device may be bound.
    std::vector<std::string> drivers;
    bool bindable = !c.folders(("bus/" + bus + "/drivers").c_str(), &drivers) || !drivers.empty();
    bool ok = bus == "pci" ? c.index(dir, bindable, true,
                                     [&](const std::string& d, std::vector<std::string>& names) {
                                       return hand_over(d, names, bindable);
                                     })
                           : c.index(dir, bindable, false);
    if (!ok) return false;
  }
  bool block_class = false;
  for (const auto& cls : classes) {
    if (!c.index("class/" + cls, false, false)) return false;
    block_class |= cls == "block";
  }
  // The block index lists again what the block class does, where there is
  // one.
  struct stat st;
  return block_class || fstatat(sys, "block", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
         c.index("block", false, false);
}

// On a machine with many PCI functions, reading them is most of the work:
// a second thread reads the links of bus pci and then the functions, from
// the last in path order, while the rest of the indexes are read and the
// tree is built; the walk reads those it comes to before the thread does.
// The thread changes nothing of the snapshot but the arena it is given.
class pci_reader {
 public:
  pci_reader(int sys, std::string dir, std::vector<std::string> names, bool bindable, arena& mem)
      : sys_(sys),
        dir_(std::move(dir)),
        names_(std::move(names)),
        bindable_(bindable),
        mem_(mem),
        slots_(std::make_unique<slot[]>(names_.size())) {}

  // Starts the thread; false, with the links handed back, when there is
  // none to be had.
  bool start(std::vector<std::string>* names) {
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      *names = std::move(names_);
      return false;
    }
  }

  ~pci_reader() {
    if (thread_.joinable()) thread_.join();
  }
  pci_reader(const pci_reader&) = delete;
  pci_reader& operator=(const pci_reader&) = delete;

  // The functions the links lead to, once read; false when the index could
  // not be read after all.
  bool add_to(std::vector<entry>* entries) {
    collected_.wait(false, std::memory_order_acquire);
    entries->insert(entries->end(), fns_.begin(), fns_.end());
    return read_;
  }

  // What was read of the function e, the next in path order; null when the
  // caller is to read it: the thread has not come to it yet (and now will
  // not), or it is not among the thread's.
  const pci_read* take(const entry& e) {
    while (next_ < fns_.size() && path_less(fns_[next_], e)) ++next_;
    if (next_ == fns_.size() || fns_[next_].len != e.len ||
        memcmp(fns_[next_].path, e.path, e.len) != 0)
      return nullptr;
    slot& s = slots_[next_++];
    int free = slot::free;
    if (s.state.compare_exchange_strong(free, slot::taken)) return nullptr;
    s.state.wait(slot::reading, std::memory_order_acquire);
    return &s.read;
  }

 private:
  struct slot {
    enum { free, reading, done, taken };  // taken: by the walk, to read itself
    pci_read read;
    std::atomic<int> state{free};
  };
  void run() {
    int fd = open_beneath(sys_, dir_.c_str(), O_PATH | O_DIRECTORY);
    if (fd >= 0) {
      read_links(fd, dir_, names_, mem_, bindable_, true, &fns_);
      close(fd);
      std::sort(fns_.begin(), fns_.end(), path_less);
    }
    read_ = fd >= 0;
    collected_.store(true, std::memory_order_release);
    collected_.notify_one();
    // Each function read from its parent folder, kept open while its
    // siblings are read; from the last, since the walk takes them from the
    // first and reads those it comes to first itself.
    int parent = -1;
    std::string parent_path, name;
    for (size_t k = fns_.size(); k-- > 0;) {
      std::string_view path(fns_[k].path + 1, fns_[k].len - 1);  // "devices/..."
      size_t slash = path.rfind('/');
      if (path.substr(0, slash) != parent_path) {
        if (parent >= 0) close(parent);
        parent_path = path.substr(0, slash);
        parent = open_beneath(sys_, parent_path.c_str(), O_PATH | O_DIRECTORY);
      }
      name = path.substr(slash + 1);
      slot& s = slots_[k];
      int free = slot::free;
      if (!s.state.compare_exchange_strong(free, slot::reading)) continue;  // the walk's
      if (parent >= 0)
        read_pci(folder{parent, nullptr, fns_[k].bindable, true}, &s.read, name.c_str());
      else
        s.read.there = false;
      s.state.store(slot::done, std::memory_order_release);
      s.state.notify_one();
    }
    if (parent >= 0) close(parent);
  }

  int sys_;
  std::string dir_;
  std::vector<std::string> names_;
  bool bindable_;
  arena& mem_;
  std::unique_ptr<slot[]> slots_;  // as many as there are links, at least
  std::vector<entry> fns_;
  bool read_ = false;
  std::atomic<bool> collected_{false};
  size_t next_ = 0;
  std::thread thread_;
};

// Below this many PCI functions a second thread costs more than it saves.
constexpr size_t read_ahead_from = 100;

// One folder on the way down to a device.
struct frame {
  uint32_t len;         // of its path, a prefix of the current entry's
  int fd;               // open, or -1 when not kept open
  tarnel_node* device;  // nearest device at or above it
  tarnel_node* made;    // the device it is, if any
  uint32_t asked = 0;   // how often a subfolder's presence was asked of it
  std::unique_ptr<std::vector<std::string>> dirs;  // its subfolders, once listed, sorted
};

// Past this many subfolders asked for, a folder is listed once instead.
constexpr uint32_t list_after = 4;

class index_walk {
 public:
  index_walk(snapshot* s, sysfs_source* src, int top, pci_reader* ahead)
      : s_(s), b_(s, src), ahead_(ahead) {
    stack_.push_back({8, top, s->root(), nullptr, 0, nullptr});  // "/devices"
  }
  ~index_walk() {
    while (stack_.size() > 1) pop();
  }
  index_walk(const index_walk&) = delete;
  index_walk& operator=(const index_walk&) = delete;

  // The device v[i], and the devices on the way down to it.
  void add(const std::vector<entry>& v, size_t i) {
    const entry& e = v[i];
    while (stack_.size() > 1 && !below(e, stack_.back().len)) pop();
    cur_ = e.path;
    uint32_t pos = stack_.back().len;
    while (pos < e.len) {
      uint32_t end = pos + 1;
      while (end < e.len && e.path[end] != '/') ++end;
      bool last = end == e.len;
      size_t at = stack_.size() - 1;
      while (stack_[at].fd < 0) --at;
      rel_.assign(e.path + stack_[at].len + 1, end - stack_[at].len - 1);
      // A folder is opened to read in it, or where so many devices are
      // below it that it is cheaper to ask it of them than of the folder
      // above.
      size_t below_it = count_below(v, last ? i + 1 : i, end);
      bool many = below_it > list_after;
      tarnel_node* parent = stack_.back().device;
      tarnel_node* made = nullptr;
      int fd = -1;
      auto open_it = [&] {
        fd = open_beneath(stack_[at].fd, rel_.c_str(), O_PATH | O_DIRECTORY);
        return fd >= 0;
      };
      const pci_read* read = last && e.pci && ahead_ ? ahead_->take(e) : nullptr;
      if (read) {
        if (!read->there || ((many || b_.firmware_tree()) && !open_it())) return;  // gone
        made = b_.device(parent, e.path, folder{fd, nullptr, e.bindable, true}, read);
      } else if (last && (e.bindable || e.pci || b_.firmware_tree() || many)) {
        if (!open_it()) return;
        made = b_.device(parent, e.path, folder{fd, nullptr, e.bindable, e.pci});
      } else if (last) {
        if (!has_folder(stack_[at])) return;
        made = b_.device(parent, e.path, folder{-1, nullptr, false, false});
      } else {
        look kind = has_uevent(stack_[at].fd);
        if (kind == look::unusable) return;
        bool device = kind == look::device;
        if ((many || (device && b_.firmware_tree())) && !open_it()) return;
        if (device)
          made = b_.device(parent, s_->mem.str(std::string_view(e.path, end)),
                           folder{fd, nullptr, false, false});
      }
      if (fd >= 0 && (below_it == 0 || !keep_open(stack_.size()))) {
        close(fd);
        fd = -1;
      }
      stack_.push_back({end, fd, made ? made : parent, made, 0, nullptr});
      pos = end;
    }
  }

 private:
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

  // Whether the folder rel_ is there below the open folder f: asked of f,
  // or, of a folder with many devices in it, looked up in one listing of it.
  // Every folder on the way from f has been found to be no link.
  bool has_folder(frame& f) {
    if (rel_.find('/') != std::string::npos) {
      struct stat st;
      return fstatat(f.fd, rel_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!f.dirs && ++f.asked > list_after) {
      int fd = openat(f.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      auto dirs = std::make_unique<std::vector<std::string>>();
      bool ok = fd >= 0 && for_each_entry(fd, [&](const char* name, unsigned char type) {
                  if (type == DT_DIR) dirs->emplace_back(name);
                });
      if (fd >= 0) close(fd);
      std::sort(dirs->begin(), dirs->end());
      if (ok) f.dirs = std::move(dirs);
    }
    if (f.dirs) return std::binary_search(f.dirs->begin(), f.dirs->end(), rel_);
    struct stat st;
    return fstatat(f.fd, rel_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  // Whether the folder rel_, below the open folder at, holds a uevent file:
  // the one look that a folder on the way down costs. It also tells that
  // the folder is no link (or not there, which what comes next finds out).
  enum class look { device, plain, unusable };
  look has_uevent(int at) {
    rel_ += "/uevent";
    int fd = open_beneath(at, rel_.c_str(), O_PATH);
    rel_.resize(rel_.size() - 7);
    if (fd < 0) return errno == ENOENT ? look::plain : look::unusable;
    struct stat st;
    bool file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return file ? look::device : look::plain;
  }

  void pop() {
    frame& f = stack_.back();
    if (f.fd >= 0) close(f.fd);
    if (f.made) s_->close(f.made);
    stack_.pop_back();
  }

  snapshot* s_;
  builder b_;
  pci_reader* ahead_;
  std::vector<frame> stack_;
  const char* cur_ = "/devices";
  std::string rel_;
};

}  // namespace

bool sysfs_from_indexes(snapshot* s, sysfs_source* src, int top) {
  collector c(s, src->sys());
  std::unique_ptr<pci_reader> ahead;
  bool ok = collect(
      c, src->sys(), [&](const std::string& dir, std::vector<std::string>& names, bool bindable) {
        if (names.size() < read_ahead_from) return false;
        ahead =
            std::make_unique<pci_reader>(src->sys(), dir, std::move(names), bindable, src->side());
        if (ahead->start(&names)) return true;
        ahead.reset();  // no second thread to be had: read them here
        return false;
      });
  if (!ok || (ahead && !ahead->add_to(&c.entries))) return false;
  std::vector<entry>& v = c.entries;
  std::sort(v.begin(), v.end(), path_less);
  // A device that two indexes list is one device.
  size_t n = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (n && v[n - 1].len == v[i].len && memcmp(v[n - 1].path, v[i].path, v[i].len) == 0)
      v[n - 1].bindable |= v[i].bindable, v[n - 1].pci |= v[i].pci;
    else
      v[n++] = v[i];
  }
  v.resize(n);
  index_walk w(s, src, top, ahead.get());
  for (size_t i = 0; i < n; ++i) w.add(v, i);
  return true;
}
