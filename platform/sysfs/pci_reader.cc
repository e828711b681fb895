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
      links_(names_.size()),
      bindable_(bindable),
      slots_(std::make_unique<slot[]>(links_)) {}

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
}

const pci_read* pci_reader::take(const entry& e) {
  while (next_ < fns_.size() && path_less(fns_[next_], e)) ++next_;
  if (next_ == fns_.size() || fns_[next_].len != e.len ||
      memcmp(fns_[next_].path, e.path, e.len) != 0)
    return nullptr;
  slot& s = slots_[next_++];
  int unread = slot::unread;
  if (s.state.compare_exchange_strong(unread, slot::taken)) return nullptr;
  s.state.wait(slot::reading, std::memory_order_acquire);
  return &s.read;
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
    // Whatever the walk may wait for is let go, read or not. A slot being
    // read is this thread's alone until it is done.
    for (size_t k = 0; k < links_; ++k) {
      if (slots_[k].state.load(std::memory_order_relaxed) == slot::reading) {
        slots_[k].read.there = false;
        slots_[k].state.store(slot::done, std::memory_order_release);
        slots_[k].state.notify_one();
      }
    }
    if (!collected_.load()) fns_.clear();
  }
  trouble_ = fsio_trouble();
  collected_.store(true, std::memory_order_release);
  collected_.notify_one();
}

void pci_reader::read_all() {
  int fd = open_beneath(sys_, dir_.c_str(), O_PATH | O_DIRECTORY);
  if (fd >= 0) {
    read_links(fd, dir_, names_, mem_, bindable_, true, &fns_);
    close(fd);
    sort_by_path(&fns_);
  }
  // Not looked at again: let go before the snapshot is built.
  std::vector<std::string>().swap(names_);
  collected_.store(true, std::memory_order_release);
  collected_.notify_one();
  // Each function read from its parent folder, kept open while its
  // siblings are read; from the last, since the walk takes them from the
  // first and reads those it comes to first itself.
  int parent = -1;
  std::string parent_path, name;
  for (size_t k = fns_.size(); k-- > 0;) {
    // The other indexes' links are wanted before any function is.
    if (!lent_ && published_.load(std::memory_order_acquire)) lend_hand();
    std::string_view path(fns_[k].path + 1, fns_[k].len - 1);  // "devices/..."
    size_t slash = path.rfind('/');
    if (path.substr(0, slash) != parent_path) {
      if (parent >= 0) close(parent);
      parent_path = path.substr(0, slash);
      parent = open_beneath(sys_, parent_path.c_str(), O_PATH | O_DIRECTORY);
    }
    name = path.substr(slash + 1);
    slot& s = slots_[k];
    int unread = slot::unread;
    if (!s.state.compare_exchange_strong(unread, slot::reading)) continue;  // the walk's
    if (parent >= 0)
      read_pci(folder{parent, nullptr, fns_[k].bindable, true, false}, &s.read, name.c_str());
    else
      s.read.there = false;
    s.state.store(slot::done, std::memory_order_release);
    s.state.notify_one();
  }
  if (parent >= 0) close(parent);
  if (!lent_) {
    published_.wait(false, std::memory_order_acquire);
    lend_hand();
  }
}
