#include "platform/sysfs/fsio.h"

#include <linux/magic.h>
#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/sysfs/mounts.h"

namespace {

ssize_t plain_getdents(int fd, void* buf, size_t len) { return getdents64(fd, buf, len); }

}  // namespace

ssize_t (*fsio_read)(int fd, void* buf, size_t len) = ::read;
ssize_t (*fsio_getdents)(int fd, void* buf, size_t len) = plain_getdents;
int (*fsio_fault)(const char* call) = nullptr;

namespace {

thread_local int trouble = 0;
thread_local fsio_tree tree;

bool absent(int err, fsio_call call) {
  bool gone = err == ENOENT || err == ENOTDIR;
  // A device going away takes its files with it.
  bool device_gone = err == ENODEV || err == ENXIO;
  switch (call) {
    case fsio_call::open:
      // Every open refuses links on the way, and a hostile tree can be
      // deeper than a path can name.
      return gone || err == ELOOP || err == ENAMETOOLONG;
    case fsio_call::file:
      return absent(err, fsio_call::open) || device_gone;
    case fsio_call::read:
      return device_gone || err == EISDIR;
    case fsio_call::link:
      return gone || err == EINVAL;
    case fsio_call::list:
      return err == ENOENT;
    case fsio_call::none:
      break;
  }
  return false;
}

// A call into the kernel, unless the test seam fails it; EINTR retried.
template <class F>
auto kernel(const char* name, F call) -> decltype(call()) {
  for (;;) {
    if (fsio_fault) {
      if (int e = fsio_fault(name)) {
        errno = e;
        return -1;
      }
    }
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The result r of a call, its failure noted.
template <class T>
T noted(T r, fsio_call call = fsio_call::open) {
  if (r < 0) fsio_note(errno, call);
  return r;
}

}  // namespace

int usable_cpus() {
  cpu_set_t set;
  // Not knowing is no trouble: one thread reads all.
  if (kernel("sched_getaffinity", [&] { return sched_getaffinity(0, sizeof set, &set); }) != 0)
    return 1;
  return CPU_COUNT(&set);
}

fsio_tree fsio_tree_at(int devices) {
  fsio_tree t;
  struct statfs fs;
  struct stat st;
  if (fsio_read != ::read || fsio_getdents != plain_getdents) return t;
  // What the tree is cannot go untold (a security module's denial, a
  // filter): taken for a copy of sysfs whose filesystem is not known, it
  // would not tell another filesystem mounted over part of it.
  bool known = kernel("fstatfs", [&] { return fstatfs(devices, &fs); }) == 0 &&
               kernel("fstat", [&] { return fstat(devices, &st); }) == 0;
  if (!known) {
    fsio_note(errno, fsio_call::open);
    return t;
  }
  t.kernels_own = fs.f_type == SYSFS_MAGIC;
  t.whole_reads = t.kernels_own || fs.f_type == TMPFS_MAGIC;
  t.dev = st.st_dev;
  return t;
}

bool fsio_masked(int dirfd, const char* path) {
  struct stat st;
  int flags = AT_SYMLINK_NOFOLLOW | (*path ? 0 : AT_EMPTY_PATH);
  // A look that fails cannot tell that there is no mask: trouble, unless
  // it tells that what was looked at is gone.
  if (!tree.dev ||
      noted(kernel("fstatat", [&] { return fstatat(dirfd, path, &st, flags); })) != 0 ||
      st.st_dev == tree.dev)
    return false;
  fsio_note(EXDEV);
  return true;
}

bool fsio_mask_at(const char* path) { return tree.mounts && tree.mounts->masked(path); }

void fsio_use_tree(fsio_tree t) { tree = t; }
fsio_tree fsio_current_tree() { return tree; }

int fsio_trouble() { return trouble; }
void fsio_clear_trouble() { trouble = 0; }
void fsio_note(int err, fsio_call call) {
  if (!trouble && !absent(err, call)) trouble = err;
}

namespace {

// What kind of open it is, for what tells of absence.
fsio_call open_kind(int flags) {
  return flags & (O_PATH | O_DIRECTORY) ? fsio_call::open : fsio_call::file;
}

// Whether path leads out of the folder it is taken from: from "/", or up
// through "..".
bool leads_out(const char* path) {
  if (path[0] == '/') return true;
  for (const char* s = path;;) {
    const char* end = strchrnul(s, '/');
    if (end - s == 2 && s[0] == '.' && s[1] == '.') return true;
    if (*end == '\0') return false;
    s = end + 1;
  }
}

// Part by part, each part opened with O_NOFOLLOW from the one before, so
// that no link anywhere on the way is followed.
int open_by_parts(int dirfd, const char* path, int flags, bool index) {
  if (path[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  int at = dirfd;  // not ours to close until it is replaced
  const char* s = path;
  for (;;) {
    while (*s == '/') ++s;
    const char* end = strchrnul(s, '/');
    const char* next = end;
    while (*next == '/') ++next;
    bool last = *next == '\0';
    size_t len = static_cast<size_t>(end - s);
    char part[NAME_MAX + 1];
    int fd;
    if (len > NAME_MAX) {
      errno = ENAMETOOLONG;
      fd = -1;
    } else if (len == 2 && s[0] == '.' && s[1] == '.') {
      errno = EXDEV;
      fd = -1;
    } else {
      memcpy(part, s, len);
      part[len] = '\0';
      if (len == 0) part[0] = '.', part[1] = '\0';  // "" or "/": the folder itself
      int how = last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
      fd = noted(kernel("openat", [&] { return openat(at, part, how); }), open_kind(how));
    }
    if (fd < 0 && !index && (errno == ENOENT || errno == ENOTDIR)) {
      // Not there, or masked by another filesystem on the way.
      int saved = errno;
      fsio_masked(at, "");
      errno = saved;
    }
    if (at != dirfd) {
      int saved = errno;
      close(at);
      errno = saved;
    }
    if (fd < 0 || last) return fd;
    at = fd;
    s = next;
  }
}

}  // namespace

int open_beneath(int dirfd, const char* path, int flags, bool index) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  // One call where it crosses nothing that part by part would stop at; a
  // path too long for one goes a part at a time.
  if (!tree.sysfs_whole || !*path || strlen(path) >= PATH_MAX)
    return open_by_parts(dirfd, path, flags, index);
  if (leads_out(path)) {
    errno = EXDEV;
    return -1;
  }
  return noted(kernel("openat", [&] { return openat(dirfd, path, flags); }), open_kind(flags));
}

int open_folder(const char* path) {
  return noted(kernel("open", [&] { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

bool stat_beneath(int dirfd, const char* path, struct stat* st) {
  return noted(kernel("fstatat", [&] { return fstatat(dirfd, path, st, AT_SYMLINK_NOFOLLOW); })) ==
         0;
}

bool stat_open(int fd, struct stat* st) {
  return noted(kernel("fstat", [&] { return fstat(fd, st); })) == 0;
}

ssize_t read_link(int dirfd, const char* name, char* buf, size_t size) {
  ssize_t n = noted(kernel("readlinkat", [&] { return readlinkat(dirfd, name, buf, size); }),
                    fsio_call::link);
  return n <= 0 || static_cast<size_t>(n) == size ? -1 : n;
}

std::string link_target(int dirfd, const char* name) {
  char buf[PATH_MAX];
  ssize_t n = read_link(dirfd, name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

char* fsio_detail::listing_buffer(size_t* size) {
  alignas(8) thread_local char buf[32768];
  *size = sizeof buf;
  return buf;
}

ssize_t fsio_detail::list_some(int fd, char* buf, size_t size) {
  return noted(kernel("getdents64", [&] { return fsio_getdents(fd, buf, size); }), fsio_call::list);
}

namespace {

constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// A read of fd, its failure noted. EAGAIN tells of a FIFO or the like, no
// attribute; from a regular file it tells of trouble.
ssize_t read_some(int fd, char* buf, size_t len) {
  ssize_t n = kernel("read", [&] { return fsio_read(fd, buf, len); });
  if (n >= 0) return n;
  int err = errno;
  struct stat st;
  if (err == EAGAIN && stat_open(fd, &st) && !S_ISREG(st.st_mode)) {
    errno = err;
    return n;
  }
  fsio_note(err, err == EAGAIN ? fsio_call::none : fsio_call::read);
  errno = err;
  return n;
}

// A file that gives nothing, which sysfs's attributes never do: a copy's
// empty file, or a FIFO, which is none; else a mask: /dev/null bound over
// it, a device node put in its place, or on the kernel's own sysfs a file
// of another filesystem (elsewhere a file's device need not be its
// folder's: overlayfs gives the layer's).
void check_empty(int fd) {
  struct stat st;
  if (stat_open(fd, &st) &&
      (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || (tree.kernels_own && st.st_dev != tree.dev)))
    fsio_note(EXDEV);
}

}  // namespace

ssize_t read_text(int dirfd, const char* name, char* buf, size_t cap, bool line) {
  int fd = open_beneath(dirfd, name, file_flags);
  if (fd < 0) return -1;
  // A read may hand out less than the file holds: the end is where a read
  // gives nothing, or for a line its newline, or where the filesystem gives
  // all there is to each read, one that gives less than was asked.
  bool whole = tree.whole_reads;
  size_t len = 0;
  ssize_t n = 0;
  while (len < cap && (n = read_some(fd, buf + len, cap - len)) > 0) {
    bool ends = (line && memchr(buf + len, '\n', static_cast<size_t>(n))) ||
                (whole && static_cast<size_t>(n) < cap - len);
    len += static_cast<size_t>(n);
    if (ends) break;
  }
  if (n == 0 && len == 0) check_empty(fd);
  close(fd);
  return n < 0 ? -1 : static_cast<ssize_t>(len);
}

void scoped_fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool read_whole(int dirfd, const char* name, size_t max, std::string* out) {
  // Grown as it fills, so that the limit costs nothing below it.
  out->resize(std::min<size_t>(max + 1, 4096));
  int fd = open_beneath(dirfd, name, file_flags);
  if (fd < 0) return false;
  size_t len = 0;
  ssize_t n = 0;
  try {
    for (;;) {
      if (len == out->size()) {
        if (len > max) break;
        out->resize(std::min(max + 1, len * 2));
      }
      n = read_some(fd, out->data() + len, out->size() - len);
      if (n <= 0) break;
      len += static_cast<size_t>(n);
    }
    if (n == 0 && len == 0) check_empty(fd);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  if (n < 0) return false;
  if (len > max) {
    fsio_note(EFBIG);  // never a value cut short
    return false;
  }
  out->resize(len);
  return true;
}
