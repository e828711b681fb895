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
      dir_(std::move(dir)),
      names_(std::move(names)),
      bindable_(bindable),
      slots_(std::make_unique<slot[]>(names_.size())) {}

pci_reader::~pci_reader() {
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

void pci_reader::finish(snapshot* s) {
  if (thread_.joinable()) thread_.join();
  s->mem.adopt(std::move(mem_));
  if (trouble_) fsio_note(trouble_);
}

void pci_reader::run() {
  fsio_clear_trouble();
  try {
    read_all();
  } catch (const std::bad_alloc&) {
    fsio_note(ENOMEM);
    // Whatever the walk may wait for is let go, read or not.
    for (size_t k = 0; k < names_.size(); ++k) {
      int reading = slot::reading;
      if (slots_[k].state.compare_exchange_strong(reading, slot::done)) {
        slots_[k].read.there = false;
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
    std::sort(fns_.begin(), fns_.end(), path_less);
  }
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
}
