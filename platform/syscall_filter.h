// The system calls a confined process is left: what taking a snapshot and
// writing the report need, and no more.
#pragma once

// From now on, for this thread and those it starts, every system call but
// those fails with an errno (EPERM; ENOSYS for openat2 and clone3, whose
// arguments a filter cannot see, so that the C library and the sysfs source
// fall back to the calls it can): reading, listing, stat and readlink;
// opening only to read; writing only to standard output and error; memory,
// futexes and signals to the process itself; starting threads, no other
// process. opens_landlocked: a Landlock ruleset in force already refuses
// every open that writes, makes or truncates anything, whatever call asks,
// so openat2 is left to it (one call where the fallback makes one a part).
// Needs no_new_privs. False where the kernel refuses the filter or the
// processor is not one it is written for.
bool filter_system_calls(bool opens_landlocked);
