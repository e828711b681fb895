// Running an executable as a real process, as its users do.
#pragma once

#include <string>
#include <vector>

struct run_result {
  int status;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  long max_rss_kib;  // the peak resident memory of the process
};

// Where standard output goes instead of being captured: the file at path,
// opened for writing, or a pipe whose reader has closed it before the
// program starts.
struct stdout_to {
  const char* path = nullptr;
  bool closed_pipe = false;
};

// Runs argv[0] (looked up in PATH) with exactly the environment env, and
// SIGPIPE at its default, as a shell starts a program.
run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const stdout_to& where = {});

// The command prefix that runs a program with a real user id of 0: nothing
// as root, a user namespace that maps the caller to root otherwise.
std::vector<std::string> as_root();

// The prefix that runs a program with a real user id that is not 0.
std::vector<std::string> as_user();

// The environment that the programs under test get: PATH, and the
// sanitizers' settings where the suite has them.
std::vector<std::string> base_env();

// Runs the program glimmet with sysroot mounted on /sys in a mount namespace
// of its own (and a user namespace where the caller is not root), with what
// is mounted below it: a user namespace binds a sysfs only whole.
run_result run_over_sysfs(const std::string& glimmet, const std::string& sysroot,
                          const std::vector<std::string>& env);
// The same for a command that runs glimmet in its turn.
run_result run_over_sysfs(const std::vector<std::string>& command, const std::string& sysroot,
                          const std::vector<std::string>& env, const stdout_to& out = {});

// Why the prefixes above cannot be had here, or "" where they can: each
// tried once, with what it runs, and what it said kept. A chrooted process
// gets no user namespace from the kernel, and no private mount namespace
// where its root is no mount point, as in a distribution's chroot builder.
const std::string& cannot_act_as_root();       // as_root()
const std::string& cannot_mount_over_sysfs();  // run_over_sysfs()

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b);

std::string read_file(const std::string& path);
