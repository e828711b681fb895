// On a machine with many PCI functions, reading them is most of the work:
// a second thread reads the links of bus pci and then the functions, from
// the last in path order, while the rest of the indexes are read and the
// tree is built; the walk reads those it comes to before the thread does.
// The links of the other indexes, once listed, are read by both threads, a
// part at a time, each taking the next part that neither has.
// The thread touches nothing of the snapshot: what it reads goes into an
// arena of its own, which the snapshot takes over at the end.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/snapshot.h"
#include "platform/sysfs/builder.h"
#include "platform/sysfs/fsio.h"
#include "platform/sysfs/index_read.h"

class pci_reader {
 public:
  // The links names of bus pci's index folder dir, whose functions are
  // bindable or not.
  pci_reader(int sys, std::string dir, std::vector<std::string> names, bool bindable);
  ~pci_reader();
  pci_reader(const pci_reader&) = delete;
  pci_reader& operator=(const pci_reader&) = delete;

  // Starts the thread; false, with the links handed back, when there is
  // none to be had.
  bool start(std::vector<std::string>* names);

  // The functions the links lead to, once read: none where the index could
  // not be read after all.
  void add_to(std::vector<entry>* entries);

  // Leaves the links of jobs to both threads; share() then reads the
  // caller's share.
  void help(std::vector<link_job> jobs);
  // Reads parts of the jobs' links into mem and *entries until none is left,
  // waits for the part the thread may still be reading, and adds what the
  // thread read to *entries.
  void share(arena& mem, std::vector<entry>* entries);

  // What was read of the function e, the next in path order, until the next
  // call; null when the caller is to read it: the thread has not come to it
  // yet (and now will not), or it is not among the thread's.
  const pci_read* take(const entry& e);

  // Waits for the thread, and hands what it read, which the entries' paths
  // point into, over to s, and its trouble to this thread's.
  void finish(snapshot* s);

 private:
  // One function, and what was read of it, packed: there is one for each
  // function of a large machine, alive while the snapshot is built.
  struct slot {
    // taken: by the walk, to read itself, or come past; or left to it by
    // the thread
    enum { unread, reading, done, taken };
    enum : uint8_t {
      bindable = 1,
      vendor_read = 2,
      device_read = 4,
      class_read = 8,
      link_speed = 16,
      there = 32
    };
    const char* path;  // as its entry has it
    uint32_t len;
    std::atomic<int> state{unread};
    uint32_t vendor, device, cls;
    uint8_t driver;  // in drivers_
    uint8_t facts;
  };
  static_assert(sizeof(slot) <= 32);
  // In chunks: once the thread has stopped, each is let go as the walk
  // comes past it (while the thread runs, it may still be reading there).
  static constexpr size_t chunk_slots = 128;
  struct part {
    size_t job, first, last;
  };
  void run();
  void read_all();
  void make_slots();
  bool keep(slot& s, const pci_read& r);
  void lend_hand();
  void read_parts(arena& mem, std::vector<entry>* out);
  slot& at(size_t k) { return chunks_[k / chunk_slots][k % chunk_slots]; }

  int sys_;
  fsio_tree tree_;  // what the tree is, as the thread that made it found
  std::string dir_;
  std::vector<std::string> names_;
  bool bindable_;
  arena mem_;
  std::vector<entry> fns_;  // the walk's copy made, let go
  std::vector<std::unique_ptr<slot[]>> chunks_;
  size_t slots_ = 0;  // one for each of fns_, once all are made
  // Driver names are few: each read once into mem_, the slots hold its
  // place here. A machine with more leaves the rest to the walk.
  std::array<std::string_view, 256> drivers_{""};
  size_t named_ = 1;  // the thread's: how many drivers_ holds
  static constexpr size_t none = SIZE_MAX;
  size_t reading_ = none;               // the thread's: the slot it has taken to read
  size_t freed_ = 0;                    // chunks let go
  pci_read given_;                      // what take() gave
  int trouble_ = 0;                     // the thread's, once it is done
  std::atomic<bool> collected_{false};  // fns_ and the slots are made
  std::atomic<bool> stopped_{false};    // it touches no slot any more
  size_t next_ = 0;
  std::vector<link_job> jobs_;
  std::vector<part> parts_;
  std::vector<entry> helped_;           // the thread's share of the jobs' links
  std::atomic<bool> published_{false};  // jobs_ and parts_ are set
  std::atomic<size_t> next_part_{0};
  std::atomic<size_t> parts_done_{0};
  bool lent_ = false;  // the thread's: it has read its share
  std::thread thread_;
};
