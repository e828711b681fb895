#include "platform/sysfs/fsio.h"

#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace {

ssize_t plain_getdents(int fd, void* buf, size_t len) { return getdents64(fd, buf, len); }

}  // namespace

ssize_t (*fsio_read)(int fd, void* buf, size_t len) = ::read;
ssize_t (*fsio_getdents)(int fd, void* buf, size_t len) = plain_getdents;
int (*fsio_fault)() = nullptr;

namespace {

thread_local int trouble = 0;

std::atomic<bool> no_openat2{false};

bool absent(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
    case EACCES:
    case EPERM:
    case ELOOP:
    case EXDEV:
    case ENAMETOOLONG:
    case EISDIR:
      return true;
    default:
      return false;
  }
}

// A call into the kernel, unless the test seam fails it; EINTR retried.
template <class F>
auto kernel(F call) -> decltype(call()) {
  for (;;) {
    if (fsio_fault) {
      if (int e = fsio_fault()) {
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
T noted(T r) {
  if (r < 0) fsio_note(errno);
  return r;
}

int openat2_beneath(int dirfd, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  return kernel(
      [&] { return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how)); });
}

}  // namespace

int usable_cpus() {
  cpu_set_t set;
  // Not knowing is no trouble: one thread reads all.
  if (kernel([&] { return sched_getaffinity(0, sizeof set, &set); }) != 0) return 1;
  return CPU_COUNT(&set);
}

int fsio_trouble() { return trouble; }
void fsio_clear_trouble() { trouble = 0; }
void fsio_note(int err) {
  if (!trouble && !absent(err)) trouble = err;
}

int open_beneath(int dirfd, const char* path, int flags) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!no_openat2) {
    int fd = -1;
    // A rename elsewhere in the tree can make the kernel ask for the look
    // up again.
    for (int tries = 0; tries < 3; ++tries) {
      fd = openat2_beneath(dirfd, path, flags);
      if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd >= 0) return fd;
    if (errno == ENOSYS) {
      no_openat2 = true;
    } else if (errno != EPERM && errno != ENAMETOOLONG && errno != EAGAIN) {
      // Some sandboxes refuse calls they do not know with EPERM; a path
      // longer than PATH_MAX can still be opened a part at a time.
      return noted(-1);
    }
  }
  return open_by_parts(dirfd, path, flags);
}

int open_by_parts(int dirfd, const char* path, int flags) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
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
      fd = noted(kernel([&] { return openat(at, part, how); }));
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

int open_folder(const char* path) {
  return noted(kernel([&] { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

bool stat_beneath(int dirfd, const char* path, struct stat* st) {
  return noted(kernel([&] { return fstatat(dirfd, path, st, AT_SYMLINK_NOFOLLOW); })) == 0;
}

bool stat_open(int fd, struct stat* st) {
  return noted(kernel([&] { return fstat(fd, st); })) == 0;
}

ssize_t read_link(int dirfd, const char* name, char* buf, size_t size) {
  ssize_t n = kernel([&] { return readlinkat(dirfd, name, buf, size); });
  if (n < 0 && errno != EINVAL) fsio_note(errno);  // EINVAL: no link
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
  return noted(kernel([&] { return fsio_getdents(fd, buf, size); }));
}

namespace {

constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

ssize_t read_some(int fd, char* buf, size_t len) {
  ssize_t n = kernel([&] { return fsio_read(fd, buf, len); });
  // EAGAIN: a FIFO or the like, no attribute.
  if (n < 0 && errno != EAGAIN) fsio_note(errno);
  return n;
}

}  // namespace

ssize_t read_text(int dirfd, const char* name, char* buf, size_t cap) {
  int fd = open_beneath(dirfd, name, file_flags);
  if (fd < 0) return -1;
  ssize_t n = read_some(fd, buf, cap);
  close(fd);
  return n;
}

bool read_whole(int dirfd, const char* name, size_t max, std::string* out) {
  int fd = open_beneath(dirfd, name, file_flags);
  if (fd < 0) return false;
  out->resize(max + 1);
  size_t len = 0;
  ssize_t n = 0;
  while (len <= max && (n = read_some(fd, out->data() + len, max + 1 - len)) > 0)
    len += static_cast<size_t>(n);
  close(fd);
  if (n < 0 || len > max) return false;
  out->resize(len);
  return true;
}
