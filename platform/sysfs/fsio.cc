#include "platform/sysfs/fsio.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

ssize_t (*fsio_read)(int fd, void* buf, size_t len) = ::read;

namespace {

std::atomic<bool> no_openat2{false};

int openat2_beneath(int dirfd, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

}  // namespace

int open_beneath(int dirfd, const char* path, int flags) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!no_openat2) {
    int fd = openat2_beneath(dirfd, path, flags);
    if (fd >= 0) return fd;
    if (errno == ENOSYS) {
      no_openat2 = true;
    } else if (errno != EPERM && errno != ENAMETOOLONG) {
      // Some sandboxes refuse calls they do not know with EPERM; a path
      // longer than PATH_MAX can still be opened a part at a time.
      return -1;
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
      fd = last ? openat(at, part, flags)
                : openat(at, part, O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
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

char* fsio_detail::listing_buffer(size_t* size) {
  alignas(8) thread_local char buf[32768];
  *size = sizeof buf;
  return buf;
}

namespace {

constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

ssize_t read_some(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = fsio_read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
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

std::string link_target(int dirfd, const char* name) {
  char buf[PATH_MAX];
  ssize_t n = readlinkat(dirfd, name, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}
