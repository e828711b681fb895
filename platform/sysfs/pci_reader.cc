#include "platform/sysfs/pci_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/sysfs/fsio.h"

pci_reader::pci_reader(int sys, std::string dir, std::vector<std::string> names, bool bindable)
    : sys_(sys),
      tree_(fsio_current_tree()),
      dir_(std::move(dir)),
      names_(std::move(names)),
      bindable_(bindable) {}

namespace {

// Links per part: enough that taking one costs little beside reading it,
// few enough that neither thread waits long for the other's last.
constexpr size_t part_size = 256;

}  // namespace

pci_reader::~pci_reader() {
  help({});  // nothing more for the thread to wait for
  if (thread_.joinable()) thread_.join();
}

bool pci_reader::start(std::vector<std::string>* names) {
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    *names = std::move(names_);
    return false;
  }
}

void pci_reader::add_to(std::vector<entry>* entries) {
  collected_.wait(false, std::memory_order_acquire);
  entries->insert(entries->end(), fns_.begin(), fns_.end());
  // The slots hold what is looked for in them.
  std::vector<entry>().swap(fns_);
}

const pci_read* pci_reader::take(const entry& e) {
  // Those come past are not wanted any more: the thread stops at the
  // first it finds taken.
  for (; next_ < slots_ && path_less(entry{at(next_).path, at(next_).len, false, true}, e);
       ++next_) {
    int unread = slot::unread;
    at(next_).state.compare_exchange_strong(unread, slot::taken);
  }
  if (stopped_.load(std::memory_order_acquire))
    for (; freed_ < next_ / chunk_slots; ++freed_) chunks_[freed_].reset();
  if (next_ == slots_ || at(next_).len != e.len || memcmp(at(next_).path, e.path, e.len) != 0)
    return nullptr;
  slot& s = at(next_++);
  int unread = slot::unread;
  if (s.state.compare_exchange_strong(unread, slot::taken)) return nullptr;
  s.state.wait(slot::reading, std::memory_order_acquire);
  if (s.state.load(std::memory_order_acquire) != slot::done) return nullptr;
  given_.vendor = s.vendor, given_.device = s.device, given_.cls = s.cls;
  given_.have_vendor = s.facts & slot::vendor_read;
  given_.have_device = s.facts & slot::device_read;
  given_.have_class = s.facts & slot::class_read;
  given_.max_link_speed = s.facts & slot::link_speed;
  given_.there = s.facts & slot::there;
  given_.driver = drivers_[s.driver];
  return &given_;
}

void pci_reader::help(std::vector<link_job> jobs) {
  if (published_.load(std::memory_order_relaxed)) return;
  // Made whole before any of it is kept: where memory runs out, the
  // destructor publishes no parts at all.
  std::vector<part> parts;
  for (size_t j = 0; j < jobs.size(); ++j)
    for (size_t k = 0; k < jobs[j].names.size(); k += part_size)
      parts.push_back({j, k, std::min(k + part_size, jobs[j].names.size())});
  jobs_ = std::move(jobs);
  parts_ = std::move(parts);
  published_.store(true, std::memory_order_release);
  published_.notify_one();
}

void pci_reader::share(arena& mem, std::vector<entry>* entries) {
  read_parts(mem, entries);
  for (size_t done; (done = parts_done_.load(std::memory_order_acquire)) < parts_.size();)
    parts_done_.wait(done, std::memory_order_acquire);
  // Neither thread looks at the links' names again.
  std::vector<link_job>().swap(jobs_);
  entries->insert(entries->end(), helped_.begin(), helped_.end());
  std::vector<entry>().swap(helped_);
}

void pci_reader::read_parts(arena& mem, std::vector<entry>* out) {
  for (size_t k; (k = next_part_.fetch_add(1, std::memory_order_relaxed)) < parts_.size();) {
    const part& p = parts_[k];
    read_job(sys_, jobs_[p.job], p.first, p.last, mem, out);
    parts_done_.fetch_add(1, std::memory_order_release);
    parts_done_.notify_all();
  }
}

void pci_reader::lend_hand() {
  lent_ = true;
  read_parts(mem_, &helped_);
}

void pci_reader::finish(snapshot* s) {
  help({});
  if (thread_.joinable()) thread_.join();
  s->mem.adopt(std::move(mem_));
  if (trouble_) fsio_note(trouble_);
}

void pci_reader::run() {
  fsio_clear_trouble();
  fsio_use_tree(tree_);
  try {
    read_all();
  } catch (const std::bad_alloc&) {
    fsio_note(ENOMEM);
    // The parts it took count as read: the snapshot fails in any case.
    if (published_.load(std::memory_order_acquire)) {
      parts_done_.store(parts_.size(), std::memory_order_release);
      parts_done_.notify_all();
    }
    // What the walk may wait for is let go, unread. The slot being read is
    // this thread's alone until it is done.
    if (reading_ != none) {
      at(reading_).facts = 0;
      at(reading_).state.store(slot::done, std::memory_order_release);
      at(reading_).state.notify_one();
    }
    if (!collected_.load()) fns_.clear();
  }
  stopped_.store(true, std::memory_order_release);
  trouble_ = fsio_trouble();
  collected_.store(true, std::memory_order_release);
  collected_.notify_one();
}

void pci_reader::make_slots() {
  chunks_.reserve((fns_.size() + chunk_slots - 1) / chunk_slots);
  for (size_t first = 0; first < fns_.size(); first += chunk_slots) {
    size_t n = std::min(chunk_slots, fns_.size() - first);
    chunks_.push_back(std::make_unique<slot[]>(n));
    for (size_t i = 0; i < n; ++i) {
      const entry& e = fns_[first + i];
      slot& s = chunks_.back()[i];
      s.path = e.path, s.len = e.len;
      s.facts = e.bindable ? slot::bindable : 0;
    }
  }
  slots_ = fns_.size();
}

// Packs r into s; false where its driver is one too many.
bool pci_reader::keep(slot& s, const pci_read& r) {
  size_t d = 0;
  while (d < named_ && drivers_[d] != r.driver) ++d;
  if (d == named_) {
    if (named_ == drivers_.size()) return false;
    drivers_[named_++] = mem_.str(r.driver);
  }
  s.vendor = r.vendor, s.device = r.device, s.cls = r.cls;
  s.driver = static_cast<uint8_t>(d);
  s.facts = static_cast<uint8_t>(
      (s.facts & slot::bindable) | (r.have_vendor ? slot::vendor_read : 0) |
      (r.have_device ? slot::device_read : 0) | (r.have_class ? slot::class_read : 0) |
      (r.max_link_speed ? slot::link_speed : 0) | (r.there ? slot::there : 0));
  return true;
}

void pci_reader::read_all() {
  scoped_fd fd(open_beneath(sys_, dir_.c_str(), O_PATH | O_DIRECTORY, true));
  if (fd >= 0) {
    read_links(fd, dir_, names_, mem_, bindable_, true, &fns_);
    fd.reset();
    std::stable_sort(fns_.begin(), fns_.end(), path_less);
  }
  // Not looked at again: let go before the snapshot is built.
  std::vector<std::string>().swap(names_);
  make_slots();
  collected_.store(true, std::memory_order_release);
  collected_.notify_one();
  // Each function read from its parent folder, kept open while its
  // siblings are read; from the last, since the walk takes them from the
  // first and reads those it comes to first itself. Where the walk has
  // taken one, it has come past those before it too.
  scoped_fd parent;
  std::string parent_path, name;
  for (size_t k = slots_; k-- > 0;) {
    // The other indexes' links are wanted before any function is.
    if (!lent_ && published_.load(std::memory_order_acquire)) lend_hand();
    slot& s = at(k);
    std::string_view path(s.path + 1, s.len - 1);  // "devices/..."
    size_t slash = path.rfind('/');
    if (path.substr(0, slash) != parent_path) {
      parent.reset();
      parent_path = path.substr(0, slash);
      parent.reset(open_beneath(sys_, parent_path.c_str(), O_PATH | O_DIRECTORY));
    }
    name = path.substr(slash + 1);
    int unread = slot::unread;
    if (!s.state.compare_exchange_strong(unread, slot::reading)) break;
    reading_ = k;
    pci_read r;
    if (parent >= 0)
      read_pci(folder{.fd = parent, .driver = (s.facts & slot::bindable) != 0, .pci = true}, &r,
               name.c_str());
    else
      r.there = false;
    int state = keep(s, r) ? slot::done : slot::taken;
    reading_ = none;
    s.state.store(state, std::memory_order_release);
    s.state.notify_one();
  }
  parent.reset();
  if (!lent_) {
    published_.wait(false, std::memory_order_acquire);
    lend_hand();
  }
}
