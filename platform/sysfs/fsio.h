// How the sysfs source touches files: folders opened below a folder without
// following a link anywhere on the way, listings read to their end, and the
// two ways of reading a file that sysfs asks for.
#pragma once

#include <dirent.h>  // getdents64, DT_*
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

// Opens path, relative and below the folder dirfd, with no symbolic link
// resolved in any of its parts and no ".." leading out: one openat2 call
// where the kernel has it, else part by part with O_NOFOLLOW. -1 and errno
// as open gives them.
int open_beneath(int dirfd, const char* path, int flags);

// The part-by-part way of open_beneath, whatever the kernel has.
int open_by_parts(int dirfd, const char* path, int flags);

namespace fsio_detail {
// One listing buffer per thread, so that snapshots may be taken side by side.
char* listing_buffer(size_t* size);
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
    ssize_t n = getdents64(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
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
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
      each(name, type);
    }
  }
}

// Reads a text attribute at most cap bytes long (name may be a path below
// dirfd, opened as open_beneath does), which sysfs hands out whole
// in one read: as many bytes as the first read gives, -1 when it cannot be
// read, cap when it holds cap bytes or more. Opened without blocking, so
// that a FIFO in the tree cannot stall anything.
ssize_t read_text(int dirfd, const char* name, char* buf, size_t cap);

// Reads a whole file of at most max bytes into out, read after read until
// the end, as the kernel's binary attributes need (they come a page at a
// time). False when it cannot be read or holds more than max bytes.
bool read_whole(int dirfd, const char* name, size_t max, std::string* out);

// The target of the link name in dirfd, or empty.
std::string link_target(int dirfd, const char* name);

// What every read of a file goes through; tests put a stand-in here that
// hands files out in pieces, as a kernel may.
extern ssize_t (*fsio_read)(int fd, void* buf, size_t len);
