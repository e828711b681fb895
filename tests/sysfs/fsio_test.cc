// Opening and reading files as the sysfs source does, over real folders.
#include "platform/sysfs/fsio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/needs.h"
#include "tests/process.h"
#include "tests/sysfs/sysfs_tree.h"
#include "tests/sysfs/sysfs_view.h"

namespace {

std::string what(int fd) {
  if (fd < 0) return strerror(errno);
  char c = '?';
  EXPECT_EQ(read(fd, &c, 1), 1);
  close(fd);
  return std::string(1, c);
}

// The tree the opens below are made in, for the scope: part by part, or in
// one call as on the kernel's own sysfs that the mount table shows whole.
class InTree {
 public:
  explicit InTree(bool whole) { fsio_use_tree(fsio_tree{.sysfs_whole = whole}); }
  ~InTree() { fsio_use_tree(fsio_tree{}); }
  InTree(const InTree&) = delete;
  InTree& operator=(const InTree&) = delete;
};

// Part by part no link anywhere on the way is followed. In one call only
// the last part is not: that way is taken only where the tree holds no
// link on the way, and a link there is followed.
TEST(OpenBeneath, NoLinkOnTheWayAndNothingAbove) {
  sysfs_tree t;
  t.file("a/b/c/d/f", "x");
  t.file("elsewhere/c/d/f", "y");
  t.link("a/l", "../elsewhere");  // a link in the middle of the path
  t.link("a/b/c/up", "../..");
  t.link("a/b/c/d/g", "f");  // a link at the end
  int root = open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
  // cppcheck-suppress resourceLeak ; nothing to close when it fails
  ASSERT_GE(root, 0);
  struct {
    const char* path;
    const char* by_parts;  // the first byte, or the error; null: refused, however
    const char* in_one;
  } cases[] = {
      {"a/b/c/d/f", "x", "x"},
      {"a//b/./c/d/f", "x", "x"},
      {"a/l/c/d/f", nullptr, "y"},
      {"a/b/c/up/b/c/d/f", nullptr, "x"},
      {"a/b/c/d/g", nullptr, nullptr},
      {"../x", strerror(EXDEV), strerror(EXDEV)},
      {"a/../../x", strerror(EXDEV), strerror(EXDEV)},
      {"/etc/passwd", strerror(EXDEV), strerror(EXDEV)},
      {"a/b/c/d/none", strerror(ENOENT), strerror(ENOENT)},
      {"a/b/c/d/f/more", strerror(ENOTDIR), strerror(ENOTDIR)},
  };
  for (bool whole : {false, true}) {
    InTree tree(whole);
    for (auto& c : cases) {
      const char* want = whole ? c.in_one : c.by_parts;
      std::string got = what(open_beneath(root, c.path, O_RDONLY));
      if (want)
        EXPECT_EQ(got, want) << c.path << (whole ? " in one call" : " by parts");
      else
        EXPECT_GT(got.size(), 1u) << c.path << " opened" << (whole ? " in one call" : " by parts");
    }
    EXPECT_EQ(fsio_trouble(), 0);
  }
  close(root);
}

// How many calls of each name an open makes; every call a fault may fail.
std::vector<std::string> seen_calls;
int note_call(const char* call) {
  seen_calls.emplace_back(call);
  return 0;
}

// Each call of an open, failing in turn: what tells of absence leaves no
// trouble, anything else is trouble; in one call as part by part. A path
// of five parts is one openat in one call, five part by part, and a part
// found not there is looked at for a mask only part by part.
TEST(OpenBeneath, EachCallFailingInOneCallAndByParts) {
  sysfs_tree t;
  t.file("devices/pci0000:00/0000:00:02.0/drm/uevent", "x");
  int root = open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
  // cppcheck-suppress resourceLeak ; nothing to close when it fails
  ASSERT_GE(root, 0);
  const char* path = "devices/pci0000:00/0000:00:02.0/drm/uevent";
  for (bool whole : {false, true}) {
    InTree tree(whole);
    fsio_tree with_dev = fsio_current_tree();
    struct stat st;
    ASSERT_EQ(fstat(root, &st), 0);
    with_dev.dev = st.st_dev;
    fsio_use_tree(with_dev);
    seen_calls.clear();
    fsio_fault = note_call;
    EXPECT_EQ(what(open_beneath(root, path, O_RDONLY)), "x");
    fsio_fault = nullptr;
    EXPECT_EQ(seen_calls, std::vector<std::string>(whole ? 1 : 5, "openat"));
    size_t opens = seen_calls.size();
    for (size_t n = 1; n <= opens; ++n) {
      for (int err : {ENOENT, ENOTDIR, ELOOP, EIO, EACCES, EMFILE}) {
        static size_t at, count;
        static int with;
        at = n, count = 0, with = err;
        seen_calls.clear();
        fsio_fault = [](const char* call) {
          seen_calls.emplace_back(call);
          return strcmp(call, "openat") == 0 && ++count == at ? with : 0;
        };
        fsio_clear_trouble();
        int fd = open_beneath(root, path, O_RDONLY);
        int got = errno;
        fsio_fault = nullptr;
        EXPECT_LT(fd, 0);
        if (fd >= 0) close(fd);
        EXPECT_EQ(got, err) << "openat " << n << (whole ? " in one call" : " by parts");
        bool absence = err == ENOENT || err == ENOTDIR || err == ELOOP;
        EXPECT_EQ(fsio_trouble(), absence ? 0 : err) << "openat " << n << ": " << strerror(err);
        // Only part by part can a mask be what is not there.
        bool looked =
            std::find(seen_calls.begin(), seen_calls.end(), "fstatat") != seen_calls.end();
        EXPECT_EQ(looked, !whole && (err == ENOENT || err == ENOTDIR)) << "openat " << n;
      }
    }
  }
  fsio_clear_trouble();
  close(root);
}

// Hands a file out at most 1,000 bytes a read, as the kernel hands out its
// binary attributes a page a read.
ssize_t in_pieces(int fd, void* buf, size_t len) { return read(fd, buf, len < 1000 ? len : 1000); }

class InPieces {
 public:
  InPieces() { fsio_read = in_pieces; }
  ~InPieces() { fsio_read = ::read; }
  InPieces(const InPieces&) = delete;
  InPieces& operator=(const InPieces&) = delete;
};

TEST(FirmwareValues, ReadToTheirEndWhateverTheReadsGive) {
  sysfs_tree t;
  std::string fw = "firmware/devicetree/base/gpu";
  t.device("devices/platform");
  t.bus_device("devices/platform/gpu", "platform");
  t.of_node("devices/platform/gpu", fw);
  std::string cells;
  for (int i = 0; i < 2500; ++i) cells += std::string("\0\0", 2) + char(i >> 8) + char(i);
  t.file(fw + "/reg", cells);  // 10,000 bytes
  t.file(fw + "/biggest", std::string(size_t{64} * 1024, '\0'));
  InPieces pieces;
  {
    Snapshot s(t);
    tarnel_node_t gpu = s["/devices/platform/gpu"];
    ASSERT_NE(gpu, nullptr);
    int* v;
    ASSERT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "reg", &v), 2500);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1999], 1999);
    EXPECT_EQ(v[2499], 2499);
    EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "biggest", &v), 16384);
  }
  // A larger value is never taken in part: the firmware's properties
  // cannot be had.
  t.file(fw + "/too-big", std::string(size_t{64} * 1024 + 4, '\0'));
  Snapshot s(t);
  EXPECT_NE(s.root, nullptr);
  EXPECT_EQ(s.prom, nullptr);
}

// A value read after the snapshot was taken is read from where the device
// was, and not through a link that has come in the way since.
TEST(LaterValues, NotThroughALinkPlantedSince) {
  sysfs_tree t;
  std::string fn = "devices/pci0000:00/0000:00:02.0";
  std::string fw = "firmware/devicetree/base/soc/gpu";
  t.device("devices/pci0000:00");
  t.pci(fn, 0x030000, 0x1234, 0x1111);
  t.file(fn + "/revision", "0x01\n");
  t.of_node(fn, fw);
  t.file(fw + "/vendor-id", std::string("\0\0\x12\x34", 4));
  // The firmware's values are read when its properties are opened.
  tarnel_node_t root = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
  ASSERT_NE(root, nullptr);
  tarnel_node_t n = nullptr;
  tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, &n, [](tarnel_node_t at, void* arg) {
    if (strcmp(tarnel_devfs_path(at), "/devices/pci0000:00/0000:00:02.0") == 0)
      *static_cast<tarnel_node_t*>(arg) = at;
    return TARNEL_WALK_CONTINUE;
  });
  ASSERT_NE(n, nullptr);
  namespace fs = std::filesystem;
  fs::rename(t.root() + "/devices/pci0000:00", t.root() + "/devices/moved");
  fs::create_directory_symlink("moved", t.root() + "/devices/pci0000:00");
  fs::rename(t.root() + "/firmware/devicetree/base/soc", t.root() + "/firmware/soc");
  fs::create_directory_symlink("../../soc", t.root() + "/firmware/devicetree/base/soc");
  int* v;
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "revision-id", &v), -1);
  tarnel_prom_handle_t prom = tarnel_prom_init();
  ASSERT_NE(prom, nullptr);  // gone from where it was: no trouble
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(prom, n, "vendor-id", &v), -1);
  tarnel_prom_fini(prom);
  tarnel_fini(root);
}

}  // namespace

namespace {

// Fails the call the count of calls reaches, with the errno given; counts
// only where none is given. only: counts only the calls of that name; but:
// counts all but those.
std::atomic<long> calls;
std::atomic<long> fail_at;
int fail_with;
const char *fail_only, *fail_but;
int nth_fails(const char* call) {
  if ((fail_only && strcmp(call, fail_only) != 0) || (fail_but && strcmp(call, fail_but) == 0))
    return 0;
  long n = ++calls;
  return fail_with && n == fail_at ? fail_with : 0;
}

class FailNth {
 public:
  FailNth(long n, int err, const char* only = nullptr, const char* but = nullptr) {
    calls = 0;
    fail_at = n;
    fail_with = err;
    fail_only = only;
    fail_but = but;
    fsio_fault = nth_fails;
  }
  ~FailNth() { fsio_fault = nullptr; }
  FailNth(const FailNth&) = delete;
  FailNth& operator=(const FailNth&) = delete;
};

// A machine with a display on a root bus, one behind a bridge described by
// the firmware, a NIC, platform and class devices; with many, enough PCI
// functions to be read on a second thread.
void small_machine(sysfs_tree& t, int many) {
  std::string rc = "devices/pci0000:00";
  t.device(rc);
  t.pci(rc + "/0000:00:02.0", 0x030000, 0x1234, 0x1111);
  t.bind(rc + "/0000:00:02.0", "pci", "bochs-drm");
  t.class_device(rc + "/0000:00:02.0/drm/card0", "drm");
  t.pci(rc + "/0000:00:1c.0", 0x060400, 0x8086, 0xa110);
  std::string gpu = rc + "/0000:00:1c.0/0000:01:00.0";
  t.pci(gpu, 0x030000, 0x10de, 0x1eb8);
  t.bind(gpu, "pci", "nvidia");
  t.of_node(gpu, "firmware/devicetree/base/pci/display@0");
  t.file("firmware/devicetree/base/pci/display@0/vendor-id", std::string("\0\0\x10\xde", 4));
  for (int i = 0; i < many; ++i) {
    char fn[64];
    snprintf(fn, sizeof fn, "/0000:02:%02x.%d", i / 8, i % 8);
    t.pci(rc + "/0000:00:1d.0" + fn, 0x020000, 0x8086, 0x10d3);
    t.bind(rc + "/0000:00:1d.0" + fn, "pci", "e1000e");
  }
  t.device("devices/platform");
  t.bus_device("devices/platform/serial8250", "platform");
  t.class_device("devices/virtual/net/lo", "net");
}

// A call into the kernel that fails for any reason but absence, wherever it
// comes while the snapshot is taken, leaves no snapshot: never one that
// lacks what that call would have found.
TEST(Trouble, AnyFailingCallFailsTheSnapshotOrChangesNothing) {
  for (int many : {0, 120}) {
    sysfs_tree t;
    small_machine(t, many);
    std::string whole = dump(t);
    ASSERT_NE(whole, "(no snapshot)");
    long total;
    {
      FailNth count(0, 0);
      tarnel_fini(tarnel_adopt(sysfs_snapshot(t.root().c_str())));
      total = calls;
    }
    ASSERT_GT(total, 20);
    // Every call of the small tree; a sample of the large one's, whose
    // calls come from two threads in no fixed order.
    long step = many ? 17 : 1;
    // Not ours to read, a read that would wait on a regular file, a stat
    // that cannot tell a size: each may hide what is there.
    for (int err : {EIO, EMFILE, ENOMEM, EACCES, EPERM, EAGAIN, EOVERFLOW}) {
      if (many && err != EIO && err != EACCES) continue;
      for (long n = 1; n <= total; n += step) {
        std::string got;
        {
          FailNth fail(n, err);
          got = dump(t);
        }
        // In the firmware's tree the firmware's properties fail instead.
        if (got != whole && got != "(no firmware properties)") {
          EXPECT_EQ(got, "(no snapshot)") << "call " << n << " failing with " << strerror(err);
        }
      }
    }
  }
}

// Where a call tells that a file or folder is not there, the snapshot is
// taken without it (a read never tells so).
TEST(Trouble, AbsenceIsNoTrouble) {
  sysfs_tree t;
  small_machine(t, 0);
  long lost = 0;
  for (long n = 1; n < 400; ++n) {
    FailNth fail(n, ENOENT, nullptr, "read");
    tarnel_node_t root = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
    if (!root && calls >= n) ++lost;
    tarnel_fini(root);
    if (calls < n) break;
  }
  // Only without the sysfs root, its devices folder, or the root bus that
  // every function bus pci lists is below, which takes them all along (the
  // devices folder is listed only for the full walk). Where bus pci's index
  // breaks off, the full walk finds its functions.
  EXPECT_EQ(lost, 3);
}

// Each kind of call tells of absence only as the kernel gives it: a device
// going away makes opening and reading its files fail with ENODEV or ENXIO,
// never a readlink, a stat or a listing; a copy of sysfs may hold a folder
// where a file or a link was, or a file where a folder was.
TEST(Trouble, AbsencePerKindOfCall) {
  struct {
    const char* call;
    int err;
    bool absence;
  } cases[] = {
      {"read", ENODEV, true},
      {"read", ENXIO, true},
      {"read", EISDIR, true},
      {"readlinkat", EINVAL, true},
      {"readlinkat", ENOENT, true},
      {"readlinkat", ENOTDIR, true},
      {"fstatat", ENOTDIR, true},
      {"readlinkat", ENODEV, false},
      {"readlinkat", ENXIO, false},
      {"fstatat", ENODEV, false},
      {"fstatat", ENXIO, false},
      {"getdents64", ENODEV, false},
      {"getdents64", ENOTDIR, false},
      {"read", ENOENT, false},
      // A stale handle (a copy on NFS) tells nothing of what is there.
      {"openat", ESTALE, false},
      {"fstatat", ESTALE, false},
      {"readlinkat", ESTALE, false},
      {"read", ESTALE, false},
  };
  for (bool many : {false, true}) {
    sysfs_tree t;
    small_machine(t, many ? 120 : 0);
    for (auto& c : cases) {
      long failed = 0;
      // Every call of the small tree; a sample of the large one's, whose
      // calls come from two threads in no fixed order.
      for (long n = 1; n < 1000; n += many ? 7 : 1) {
        std::string got;
        {
          // A value fetched after the snapshot, which glimmet never asks
          // for, cannot be fetched however its call fails.
          FailNth fail(n, c.err, c.call);
          got = dump(tarnel_adopt(sysfs_snapshot(t.root().c_str())), [] { fsio_fault = nullptr; });
          if (calls < n) break;
        }
        ++failed;
        bool none = got == "(no snapshot)" || got == "(no firmware properties)";
        EXPECT_EQ(none, !c.absence) << c.call << " failing with " << strerror(c.err) << " at call "
                                    << n << (many ? " of many" : "");
      }
      EXPECT_GT(failed, 0) << c.call;
    }
  }
}

// A device going away makes an open of one of its files fail with ENODEV
// or ENXIO, which is absence, as ENOENT is; an open of a folder never does,
// and fails the snapshot where ENOENT would leave the folder out. Over the
// small machine's opens both come.
TEST(Trouble, DeviceGoneOnAFileOpenAloneIsAbsence) {
  sysfs_tree t;
  small_machine(t, 0);
  auto failing = [&](long n, int err) {
    FailNth fail(n, err, "openat");
    std::string got = dump(t);
    return got == "(no firmware properties)" ? std::string("(no snapshot)") : got;
  };
  // The opens of the snapshot itself, not of the values read later.
  long opens;
  {
    FailNth count(0, 0, "openat");
    tarnel_fini(tarnel_adopt(sysfs_snapshot(t.root().c_str())));
    opens = calls;
  }
  for (int err : {ENODEV, ENXIO}) {
    int as_absence = 0, as_trouble = 0;
    for (long n = 1; n <= opens; ++n) {
      std::string gone = failing(n, ENOENT);
      std::string got = failing(n, err);
      if (gone == "(no snapshot)") continue;
      if (got == gone)
        ++as_absence;
      else if (got == "(no snapshot)")
        ++as_trouble;
      else
        ADD_FAILURE() << strerror(err) << " at open " << n << " gave another snapshot:\n" << got;
    }
    EXPECT_GT(as_absence, 0) << strerror(err) << ": no file open taken for absence";
    EXPECT_GT(as_trouble, 0) << strerror(err) << ": no folder open taken for trouble";
  }
}

// The blocks of a report, each with its lines.
std::vector<std::string> blocks(const std::string& report) {
  std::vector<std::string> out;
  for (size_t at = 0; at < report.size();) {
    size_t next = report.find("Video device config", at + 1);
    if (next == std::string::npos) next = report.size();
    out.push_back(report.substr(at, next - at));
    at = next;
  }
  return out;
}

// A readlink failing at each call in turn over a real kernel's sysfs: with
// ENODEV or ENXIO, which no readlink gives, there is no report; with ENOENT
// or EINVAL (gone, or no link) a device may be missing from the report, but
// every block printed is one of the whole report's.
TEST(Trouble, EachReadlinkFailingOverTheCapture) {
  const std::string capture = std::string(GLIMMET_DATA) + "/sysfs/basic/sys";
  std::string whole = read_file(std::string(GLIMMET_DATA) + "/sysfs/basic/expected-display.txt");
  ASSERT_EQ(report(tarnel_adopt(sysfs_snapshot(capture.c_str()))), whole);
  std::vector<std::string> may = blocks(whole);
  for (int err : {ENODEV, ENXIO, ENOENT, EINVAL}) {
    long n = 1;
    for (;; ++n) {
      std::string got;
      {
        FailNth fail(n, err, "readlinkat");
        got = report(tarnel_adopt(sysfs_snapshot(capture.c_str())));
        if (calls < n) break;
      }
      if (err == ENODEV || err == ENXIO) {
        EXPECT_EQ(got, "(no snapshot)") << "readlink " << n << ": " << strerror(err);
        continue;
      }
      for (const std::string& b : blocks(got))
        EXPECT_NE(std::find(may.begin(), may.end(), b), may.end())
            << "readlink " << n << ": " << strerror(err) << "\n"
            << got;
    }
    EXPECT_GT(n, 10) << strerror(err);
  }
}

// Opened a part at a time, a file on sysfs or tmpfs is still read with
// one read where that read gives all it holds: the end of a file is where
// a read gives less than was asked, as these filesystems give all there is
// to each read. Where the tree is not known to give that, reads go on to
// one that gives nothing.
TEST(Reads, WholeReadsAfterOpensByParts) {
  sysfs_tree t;
  t.file("a/b/value", "0123456789\n");
  int root = open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
  // cppcheck-suppress resourceLeak ; nothing to close when it fails
  ASSERT_GE(root, 0);
  static int reads;
  fsio_read = [](int fd, void* buf, size_t len) {
    ++reads;
    return ::read(fd, buf, len);
  };
  std::string got[2][2];
  int taken[2][2];
  for (int whole = 0; whole < 2; ++whole) {
    fsio_use_tree(fsio_tree{.whole_reads = whole == 1});
    char buf[64];
    reads = 0;
    ssize_t n = read_text(root, "a/b/value", buf, sizeof buf);
    got[whole][0] = std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    taken[whole][0] = reads;
    reads = 0;
    // read_whole always reads to a read that gives nothing.
    read_whole(root, "a/b/value", 64, &got[whole][1]);
    taken[whole][1] = reads;
    EXPECT_EQ(fsio_current_tree().whole_reads, whole == 1);
  }
  fsio_read = ::read;
  fsio_use_tree(fsio_tree{});
  close(root);
  for (auto& g : got) {
    EXPECT_EQ(g[0], "0123456789\n");
    EXPECT_EQ(g[1], "0123456789\n");
  }
  EXPECT_EQ(taken[0][0], 2);
  EXPECT_EQ(taken[1][0], 1);
  EXPECT_EQ(taken[0][1], 2);
  EXPECT_EQ(taken[1][1], 2);
  EXPECT_EQ(fsio_trouble(), 0);
}

// A copy of sysfs may hand a file out a few bytes a read, as FUSE can: each
// is read to its end, and the snapshot is the same.
TEST(Reads, AFewBytesAtATimeTheSame) {
  sysfs_tree t;
  small_machine(t, 0);
  t.pci_uevent("devices/pci0000:00/0000:00:02.0", 0x030000, 0x1234, 0x1111, "bochs-drm");
  std::string whole = dump(t);
  fsio_read = [](int fd, void* buf, size_t len) { return read(fd, buf, len < 4 ? len : 4); };
  std::string pieces = dump(t);
  fsio_read = ::read;
  EXPECT_EQ(pieces, whole);
  EXPECT_NE(whole.find("class-code = 196608\n\tsubsystem-vendor-id"), std::string::npos) << whole;
}

// EAGAIN from a regular file tells of trouble, not of a FIFO.
TEST(Reads, WouldBlockOnAFileIsTrouble) {
  sysfs_tree t;
  small_machine(t, 0);
  fsio_read = [](int, void*, size_t) -> ssize_t {
    errno = EAGAIN;
    return -1;
  };
  std::string got = dump(t);
  fsio_read = ::read;
  EXPECT_EQ(got, "(no snapshot)");
}

// Some filesystems give no types in their listings: each entry's type is
// asked for then, and a link is still no folder.
ssize_t untyped(int fd, void* buf, size_t len) {
  ssize_t n = getdents64(fd, buf, len);
  for (ssize_t off = 0; off < n;) {
    auto* e = reinterpret_cast<dirent64*>(static_cast<char*>(buf) + off);
    e->d_type = DT_UNKNOWN;
    off += e->d_reclen;
  }
  return n;
}

TEST(Listings, WithoutTypesTheSame) {
  sysfs_tree t;
  small_machine(t, 0);
  std::string typed = dump(t);
  auto plain = fsio_getdents;
  fsio_getdents = untyped;
  std::string untyped_dump = dump(t);
  fsio_getdents = plain;
  EXPECT_EQ(untyped_dump, typed);
  // Not by the full walk, which would find this too.
  t.device("devices/platform/unlisted");
  EXPECT_EQ(dump(t).find("unlisted"), std::string::npos);
}

// Reads as any copy's are, whatever the tree: a stand-in that is the plain
// read tells nothing of the filesystem.
ssize_t plain_read(int fd, void* buf, size_t len) { return read(fd, buf, len); }

// The nodes of a dump that are PCI functions or on the way to one, the
// root among them, with their properties.
std::string pci_and_on_the_way(const std::string& d) {
  std::vector<std::string> blocks;
  for (size_t at = 0; at < d.size();) {
    size_t end = d.find('\n', at);
    while (end != std::string::npos && end + 1 < d.size() && d[end + 1] == '\t')
      end = d.find('\n', end + 1);
    end = end == std::string::npos ? d.size() : end + 1;
    blocks.push_back(d.substr(at, end - at));
    at = end;
  }
  auto path = [](const std::string& b) { return b.substr(0, b.find(' ')); };
  const std::string self_id = " " + std::to_string(TARNEL_NODE_SELF_ID) + " below ";
  std::vector<std::string> functions;
  for (const auto& b : blocks)
    if (b.substr(0, b.find('\n')).find(self_id) != std::string::npos) functions.push_back(path(b));
  std::string out;
  for (const auto& b : blocks) {
    std::string p = path(b);
    if (std::any_of(functions.begin(), functions.end(), [&](const std::string& f) {
          return f == p ||
                 (f.size() > p.size() && f.compare(0, p.size(), p) == 0 && f[p.size()] == '/');
        }))
      out += b;
  }
  return out;
}

// On the kernel's own sysfs a function whose uevent read gives ENODEV (it
// is going away) is no mask for lacking the name the kernel writes there: a
// read failing so, wherever it comes, leaves a snapshot.
TEST(Trees, TheKernelsOwnSysfsWithAReadOfADeviceGoingAway) {
  struct statfs fs;
  if (statfs("/sys", &fs) != 0 || fs.f_type != SYSFS_MAGIC) NEEDS(std::string("no sysfs at /sys"));
  if (dump(tarnel_adopt(sysfs_snapshot("/sys"))) == "(no snapshot)")
    NEEDS(std::string("/sys cannot be read whole here"));
  long reads;
  {
    FailNth count(0, 0, "read");
    tarnel_fini(tarnel_adopt(sysfs_snapshot("/sys")));
    reads = calls;
  }
  ASSERT_GT(reads, 0);
  for (long n = 1; n <= std::min(reads, 40L); ++n) {
    FailNth fail(n, ENODEV, "read");
    EXPECT_NE(dump(tarnel_adopt(sysfs_snapshot("/sys"))), "(no snapshot)") << "read " << n;
  }
}

// What is known of the kernel's own sysfs spares calls, never a node that
// can be reported, a driver or a value: its snapshot is the one that
// reading it as a copy gives, but that without a firmware tree it holds the
// PCI functions and what is on the way to them alone (no other device has
// ids to report).
TEST(Trees, TheKernelsOwnSysfsAsAnyCopyOfIt) {
  struct statfs fs;
  if (statfs("/sys", &fs) != 0 || fs.f_type != SYSFS_MAGIC) NEEDS(std::string("no sysfs at /sys"));
  // With the mount table, where it shows /sys whole, every path is opened
  // in one call; without it part by part.
  tree_mounts mounts = read_tree_mounts("/sys");
  bool whole = mounts.sysfs_whole();
  bool firmware = access("/sys/firmware/devicetree", F_OK) == 0 || errno != ENOENT ||
                  mounts.masked("firmware") || mounts.masked("firmware/devicetree");
  std::string in_one, known, copy, want;
  for (int tries = 0; tries < 3; ++tries) {
    in_one = dump(tarnel_adopt(sysfs_snapshot("/sys", mounts)));
    known = dump(tarnel_adopt(sysfs_snapshot("/sys")));
    fsio_read = plain_read;
    copy = dump(tarnel_adopt(sysfs_snapshot("/sys")));
    fsio_read = ::read;
    want = firmware ? copy : pci_and_on_the_way(copy);
    if (in_one == want && known == want) break;  // a device may come or go between them
  }
  if (copy == "(no snapshot)") NEEDS(std::string("/sys cannot be read whole here"));
  EXPECT_EQ(in_one, want) << (whole ? "in one call each" : "the mount table shows no whole sysfs");
  EXPECT_EQ(known, want);
  EXPECT_NE(known.find("/devices/pci"), std::string::npos) << known.substr(0, 2000);
  // The copy's other nodes are there to be left out.
  if (!firmware) {
    EXPECT_LT(want.size(), copy.size());
  }
}

// Where the root's filesystem cannot be told (a security module denies the
// look, a filter the call), there is no snapshot: taken for a copy of sysfs
// whose filesystem is not known, another filesystem mounted over part of it
// would go untold.
TEST(Trees, AFilesystemThatCannotBeToldFailsTheSnapshot) {
  sysfs_tree t;
  small_machine(t, 0);
  ASSERT_NE(dump(t), "(no snapshot)");
  for (const char* call : {"fstatfs", "fstat"})
    for (long n : {1, 2}) {
      FailNth fail(n, EACCES, call);
      std::string got = dump(t);
      if (calls < n) break;
      EXPECT_EQ(got, "(no snapshot)") << call << " failing at its call " << n;
    }
}

// On tmpfs one read that comes back short is the end of a file, and the
// snapshot is the same; a file not found on another filesystem mounted in
// the tree tells of a mask over what is below it, which is trouble. In a
// mount namespace of its own, so as root only.
TEST(Trees, ShortReadsEndFilesOnTmpfsAloneNotAcrossMounts) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    std::string said;
    char base[] = "/tmp/glimmet-tmpfs-XXXXXX";
    if (unshare(CLONE_NEWNS) != 0) {
      said = std::string("skip: no mount namespace of its own here: unshare: ") + strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      said = std::string("skip: no private mount namespace here: making / private: ") +
             strerror(errno);
    } else if (mkdtemp(base) && mount("tmpfs", base, "tmpfs", 0, "mode=0755") == 0) {
      std::string result;
      {
        sysfs_tree t(base);
        small_machine(t, 0);
        t.pci_uevent("devices/pci0000:00/0000:00:02.0", 0x030000, 0x1234, 0x1111, "bochs-drm");
        std::string whole = dump(t);
        fsio_read = plain_read;
        std::string copy = dump(t);
        fsio_read = ::read;
        std::string other = t.root() + "/devices/other";
        t.file("devices/other/uevent", "MAJOR=1\n");
        // Hidden by the tmpfs mounted over it.
        mount("tmpfs", other.c_str(), "tmpfs", 0, "mode=0755");
        int root = open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
        static int asked;
        fsio_use_tree(fsio_tree_at(root));
        fsio_fault = [](const char*) { return ++asked, 0; };
        char buf[64];
        ssize_t near = read_text(root, "devices/pci0000:00/0000:00:02.0/uevent", buf, sizeof buf);
        int near_calls = asked;
        asked = 0;
        ssize_t far = read_text(root, "devices/other/uevent", buf, sizeof buf);
        int far_calls = asked;
        bool still = fsio_current_tree().whole_reads && fsio_trouble() == EXDEV;
        fsio_clear_trouble();
        fsio_fault = nullptr;
        close(root);
        umount(other.c_str());
        result = std::string(whole == copy && whole.find("bochs-drm") != std::string::npos
                                 ? "same"
                                 : "differ:\n" + whole + "\n" + copy) +
                 " " + std::to_string(near > 0) + std::to_string(far) + " " +
                 std::to_string(near_calls) + " " + std::to_string(far_calls) + " " +
                 std::to_string(still);
      }
      umount(base);
      rmdir(base);
      said = result;
    }
    ssize_t w = write(out[1], said.data(), said.size());
    _exit(w == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (said.rfind("skip: ", 0) == 0) NEEDS(said.substr(6));
  // The same snapshot; the function's uevent in four opens, one a part, and
  // one read; the other's not found below the mount, which a look at the
  // folder it was not found in tells to be a mask (three opens and a stat),
  // the trouble of a mask; what the tree is known to be stays.
  EXPECT_EQ(said, "same 1-1 5 4 1");
}

}  // namespace
