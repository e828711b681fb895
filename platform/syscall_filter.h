// The system calls a confined process is left: what taking a snapshot and
// writing the report need, and no more.
#pragma once

// From now on, for this thread and those it starts, every system call but
// those fails with an errno (EPERM; ENOSYS for openat2 and clone3, whose
// arguments a filter cannot see, so that the C library and the sysfs source
// fall back to the calls it can; ENOTTY for ioctl): reading, listing, stat
// and readlink; opening only to read; writing only to standard output and
// error; memory that cannot be executed; futexes and signals to the process
// itself; starting threads, no other process. Calls of another calling
// convention of the processor (amd64's int 0x80 and x32) are refused. Needs
// no_new_privs. False where the kernel refuses the filter, the processor is
// not one it is written for, or the program built does not check out: the
// process then goes on without it, as confine_to goes on without whatever
// the kernel lacks.
bool filter_system_calls();
