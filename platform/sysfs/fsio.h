// How the sysfs source touches files: folders opened below a folder without
// following a link anywhere on the way, listings read to their end, and the
// two ways of reading a file that sysfs asks for. Every call into the kernel
// goes through here, so that a failure that is not the absence of what was
// looked for is never taken for one (see fsio_trouble).
#pragma once

#include <dirent.h>  // getdents64, DT_*
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

class tree_mounts;

// Opens path, relative and below the folder dirfd, with no symbolic link
// resolved in any of its parts and no ".." leading out: part by part, each
// part with O_NOFOLLOW; on a tree known whole (fsio_tree::sysfs_whole) in
// one openat, as no folder on the paths that the kernel's own sysfs gives
// is a link, and nothing mounted there can be crossed into. -1 and errno
// as open gives them. index: the folder is a bus index, which another
// filesystem mounted over it may leave empty; no mask is looked for on the
// way to it.
int open_beneath(int dirfd, const char* path, int flags, bool index = false);

// A descriptor closed when it goes out of scope: where memory runs out
// halfway, as where a function returns early. Used where an int is.
class scoped_fd {
 public:
  explicit scoped_fd(int fd = -1) : fd_(fd) {}
  ~scoped_fd() { reset(); }
  scoped_fd(const scoped_fd&) = delete;
  scoped_fd& operator=(const scoped_fd&) = delete;
  operator int() const { return fd_; }  // NOLINT(google-explicit-constructor)
  // Closes what it holds, and holds fd instead.
  void reset(int fd = -1);
  // No longer its to close.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The folder at path itself, following nothing but what the caller named;
// -1 and errno.
int open_folder(const char* path);

// What path below dirfd is, its last part not followed (every folder on the
// way has been found to be no link by the caller); false and errno when it
// cannot be told.
bool stat_beneath(int dirfd, const char* path, struct stat* st);
bool stat_open(int fd, struct stat* st);

// The target of the link name in dirfd into buf: its length, or -1 when it
// is no link, is not there, or is too long for buf.
ssize_t read_link(int dirfd, const char* name, char* buf, size_t size);

// The same as a string, empty where read_link gives -1.
std::string link_target(int dirfd, const char* name);

// Reads a text attribute at most cap bytes long (name may be a path below
// dirfd, opened as open_beneath does), read after read until the end of
// the file, or for a line until its newline, as a copy of sysfs may hand it
// out in pieces: its length, -1 when it cannot be read, cap when it holds
// cap bytes or more (then no part of it is to be taken for its value).
// Opened without blocking, so that a FIFO in the tree cannot stall
// anything.
ssize_t read_text(int dirfd, const char* name, char* buf, size_t cap, bool line = false);

// Reads a whole file of at most max bytes into out, read after read until
// the end, as the kernel's binary attributes need (they come a page at a
// time). False when it cannot be read, or holds more than max bytes, which
// is trouble: never a value cut short.
bool read_whole(int dirfd, const char* name, size_t max, std::string* out);

// What the tree being read is known to be, which spares calls. Each thread
// that reads a tree uses what was found of it (fsio_use_tree), and no other.
struct fsio_tree {
  // A read of a file that comes back short has reached its end, as on
  // sysfs and tmpfs. A file that an open part by part finds on another
  // filesystem mounted in the tree is a mask, which no way of reading makes
  // right: it stays on for those opens too.
  bool whole_reads = false;
  // The mount table shows the tree as the kernel's own sysfs with nothing
  // mounted below its root: the paths its indexes give, opened in one call,
  // cross no link and no other filesystem.
  bool sysfs_whole = false;
  // The kernel's own sysfs: the folder a bus index leads to was there when
  // it was listed, and no folder on the way to it is a link, so that a
  // look through its name needs no open first.
  bool kernels_own = false;
  // The filesystem of the root's devices/, where it is known: what another
  // filesystem mounted in the tree is told from.
  dev_t dev = 0;
  // What the mount table shows of the tree, where it was read and shows
  // this tree (the source's; null otherwise).
  const tree_mounts* mounts = nullptr;
};
// What the tree whose devices folder is open as devices is: the tree is
// the filesystem that holds devices/, as a container may make the root a
// folder of its own with sysfs's folders mounted in it (systemd-nspawn with
// a network of its own). Nothing where the seams for reads and listings
// have stand-ins, which hand files out as they like.
fsio_tree fsio_tree_at(int devices);
void fsio_use_tree(fsio_tree t);
fsio_tree fsio_current_tree();

// Whether what path names below dirfd ("" for dirfd itself) is on another
// filesystem than the root's, which masks what is below it: noted as
// trouble. Asked where something was found not there and an open part by
// part, which crosses into other filesystems unawares, may have led there.
bool fsio_masked(int dirfd, const char* path);

// Whether the mount table shows a mask at path (relative to the root, ""
// the root): false where no table was read.
bool fsio_mask_at(const char* path);

// How many CPUs this thread may run on; 1 where that cannot be told.
int usable_cpus();

// What each kind of call may fail with and still tell only of absence, as
// the kernel gives it: for every call what is not there (ENOENT, ENOTDIR);
// for an open or a stat also what refusing links gives (ELOOP) and a path
// deeper than paths allow (ENAMETOOLONG); for an open of a file also what a
// device going away gives (ENODEV, ENXIO), and for a read those, a folder
// where a file was looked for (EISDIR) and EAGAIN from what is no regular
// file (a FIFO); for a readlink no link where one was (EINVAL). Anything
// else is trouble, EACCES and EPERM too:
// what is not ours to read may be there, and what EMFILE, ENOMEM or EIO
// hide may be too; so is another filesystem found in the tree, a mask over
// what is below it. none: every failure is trouble.
enum class fsio_call { open, file, read, link, list, none };

// Trouble: the first failure on this thread, since it was last cleared,
// that tells of something other than absence; 0 when there is none.
int fsio_trouble();
void fsio_clear_trouble();
// Records err, a failure of a call of that kind, as trouble unless it
// tells of absence or trouble is recorded already.
void fsio_note(int err, fsio_call call = fsio_call::none);

namespace fsio_detail {
// One listing buffer per thread, so that snapshots may be taken side by side.
char* listing_buffer(size_t* size);
// getdents64 through the seams, EINTR retried, failures noted.
ssize_t list_some(int fd, char* buf, size_t size);
}  // namespace fsio_detail

// Calls each(name, type) for every entry of the folder fd but . and ..,
// with the DT_* type found out where the listing does not give it. True
// once the kernel has said the listing is over (a read of length 0), never
// because a read came back short: a signal can cut a batch short. False
// when it breaks off. Does not close fd.
template <class F>
bool for_each_entry(int fd, F each) {
  size_t size;
  char* buf = fsio_detail::listing_buffer(&size);
  for (;;) {
    ssize_t n = fsio_detail::list_some(fd, buf, size);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<dirent64*>(buf + off);
      off += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (!stat_beneath(fd, name, &st)) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
      each(name, type);
    }
  }
}

// Seams for tests. What every read of a file and every listing goes
// through: a stand-in may hand files out in pieces, as a kernel may, or
// hide the types of entries, as some filesystems do.
extern ssize_t (*fsio_read)(int fd, void* buf, size_t len);
extern ssize_t (*fsio_getdents)(int fd, void* buf, size_t len);
// Asked before each call into the kernel, with the system call's name
// ("openat", "readlinkat", ...): a non-zero answer makes that call fail
// with it as errno.
extern int (*fsio_fault)(const char* call);
