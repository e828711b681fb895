// What the mount table says of the tree: which mounts at or below its root
// show the tree's own filesystem's folder where it belongs (a faithful
// view: sysfs itself, a folder of it bound over itself or into a tmpfs at
// its own place, a copy bound whole), and which show anything else there (a
// mask: another filesystem, or another folder bound in its place). Read
// once, before confinement, from /proc/self/mountinfo.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// A line of a mountinfo file: the folder of its filesystem that the mount
// shows (root), where it shows it (point), the filesystem's device and type.
struct mount_line {
  unsigned id = 0, parent = 0;  // the mount's and the one it is mounted on
  std::string root;
  std::string point;
  std::string fstype;
  unsigned major = 0, minor = 0;
};

// The lines of a mountinfo file, in its order, their paths unescaped; false,
// and out left empty, where any line is not of the form the kernel writes.
bool parse_mountinfo(std::string_view text, std::vector<mount_line>* out);

class tree_mounts {
 public:
  tree_mounts() = default;  // no mount table: nothing is known of the tree
  // What the table shows at root, an absolute path.
  tree_mounts(const std::vector<mount_line>& table, std::string_view root);

  // The table showed where the tree's devices/ is.
  bool known() const { return known_; }
  // The device of the filesystem that shows devices/, the tree's.
  dev_t dev() const { return dev_; }
  // The kernel's own sysfs, whole where it is read: sysfs's own root shown
  // at the root, and nothing mounted on or below devices/, bus/ or
  // firmware/devicetree (what is mounted elsewhere, fs/cgroup,
  // kernel/security, firmware/efi/efivars, is never read).
  bool sysfs_whole() const { return whole_; }
  bool any_mask() const { return !masks_.empty(); }

  // Whether what shows path (relative to the root, "" the root itself) is
  // a mask.
  bool masked(std::string_view path) const;
  // Whether a mask shows the folder at path ("devices/..."), a folder on
  // the way to it below devices/, or a file of a device that is read in
  // any of them.
  bool masks_way_to(std::string_view path) const;
  // Whether a mask is mounted at or below path.
  bool mask_at_or_below(std::string_view path) const;

 private:
  struct shown {
    std::string at;  // the mount's point, relative to the root
    bool mask;
  };
  const shown* showing(std::string_view path) const;

  bool known_ = false;
  bool whole_ = false;
  dev_t dev_ = 0;
  std::vector<shown> mounts_;  // the mounts in sight at or below the root, and the root's
  std::vector<std::string> masks_;
};

// The mount table of this process, for the tree at root (absolute); one that
// cannot be read (no /proc) knows nothing.
tree_mounts read_tree_mounts(const char* root);
