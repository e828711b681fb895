// Opening and reading files as the sysfs source does, over real folders.
#include "platform/sysfs/fsio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/sysfs/sysfs_tree.h"
#include "tests/sysfs/sysfs_view.h"

namespace {

// What open_beneath and open_by_parts make of a path, each: the file's
// first byte, or the errno.
struct opened {
  std::string beneath, by_parts;
};

std::string what(int fd) {
  if (fd < 0) return strerror(errno);
  char c = '?';
  EXPECT_EQ(read(fd, &c, 1), 1);
  close(fd);
  return std::string(1, c);
}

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
    const char* want;  // the first byte, or the error; null: refused, however
  } cases[] = {
      {"a/b/c/d/f", "x"},
      {"a//b/./c/d/f", "x"},
      {"a/l/c/d/f", nullptr},
      {"a/b/c/up/b/c/d/f", nullptr},
      {"a/b/c/d/g", nullptr},
      {"../x", strerror(EXDEV)},
      {"/etc/passwd", strerror(EXDEV)},
      {"a/b/c/d/none", strerror(ENOENT)},
  };
  for (auto& c : cases) {
    for (auto open_as : {open_beneath, open_by_parts}) {
      std::string got = what(open_as(root, c.path, O_RDONLY));
      if (c.want)
        EXPECT_EQ(got, c.want) << c.path;
      else
        EXPECT_GT(got.size(), 1u) << c.path << " opened";
    }
  }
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
  t.file(fw + "/too-big", std::string(size_t{64} * 1024 + 4, '\0'));
  InPieces pieces;
  Snapshot s(t);
  tarnel_node_t gpu = s["/devices/platform/gpu"];
  ASSERT_NE(gpu, nullptr);
  int* v;
  ASSERT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "reg", &v), 2500);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1999], 1999);
  EXPECT_EQ(v[2499], 2499);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "biggest", &v), 16384);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, gpu, "too-big", &v), -1);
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
  Snapshot s(t);
  tarnel_node_t n = s["/" + fn];
  ASSERT_NE(n, nullptr);
  namespace fs = std::filesystem;
  fs::rename(t.root() + "/devices/pci0000:00", t.root() + "/devices/moved");
  fs::create_directory_symlink("moved", t.root() + "/devices/pci0000:00");
  fs::rename(t.root() + "/firmware/devicetree/base/soc", t.root() + "/firmware/soc");
  fs::create_directory_symlink("../../soc", t.root() + "/firmware/devicetree/base/soc");
  int* v;
  EXPECT_EQ(tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, "revision-id", &v), -1);
  EXPECT_EQ(tarnel_prom_prop_lookup_ints(s.prom, n, "vendor-id", &v), -1);
}

}  // namespace
