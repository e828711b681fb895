// Confining the process to what its source reads, before it reads it: a
// fault in decoding what the kernel or the firmware hands over then runs with
// no capability and, where the kernel has Landlock, can read nothing else.
#pragma once

// What confine_to made of the running kernel.
struct confinement {
  int landlock_abi = 0;     // the kernel's Landlock ABI; 0: none, or disabled
  bool landlocked = false;  // the ruleset is in force
  bool no_new_privs = false;
  // Every capability set is empty, the bounding set where no_new_privs is
  // not set (with it, a program run can gain none).
  bool caps_dropped = false;
  bool filtered = false;  // the system-call allowlist is in force (syscall_filter.h)
};

// Sets no_new_privs, empties every capability set (the bounding set only
// where no_new_privs cannot be set: with it, the kernel lets no program run
// gain a capability) and, where the kernel has Landlock, allows from then
// on only reading files and listing folders beneath readable_path (or that
// file alone); null allows reading nothing.
// TCP bind and connect are denied, and signals and abstract Unix sockets
// kept within the confinement, where the kernel's Landlock knows them.
// Then, on every kernel, only the system calls of a snapshot and its report
// are left (filter_system_calls): no write but to standard output and error,
// no open but to read, no executable memory made, no change to any file's
// mode, owner, times or attributes, no truncating, removing or renaming, no
// signal to another process, no new process, no socket and no program run,
// where Landlock is missing too, on the processors it is written for
// (syscall_filter.h). It must come before any thread starts:
// what it changes is per thread, and only threads started afterwards
// inherit it. Irreversible.
//
// Nothing of it is an error: whatever the kernel cannot do, the process goes
// on without. Where readable_path cannot be opened, no ruleset is put in
// force: the source then fails on it as it would have, and never reads a
// tree it may open later as if nothing in it could be read.
confinement confine_to(const char* readable_path);
