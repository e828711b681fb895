// The entries of a folder, read straight from the kernel, a buffer at a time.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

// Calls f(name, type) for each entry of the open folder fd while f returns
// true, then closes fd; false, with errno, where the folder cannot be
// listed or f said stop.
template <typename F>
bool each_entry(int fd, F f) {
  alignas(8) char buf[32768];
  ssize_t n;
  bool ok = true;
  while (ok && (n = getdents64(fd, buf, sizeof buf)) > 0)
    for (ssize_t at = 0; ok && at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      ok = f(e->d_name, e->d_type);
    }
  int saved = errno;
  close(fd);
  errno = saved;
  return ok && n == 0;
}
