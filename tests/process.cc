/*
 * Starts a program as a child process with a chosen environment, drains its output and error pipes
 * until both end, and then reaps it for its exit status and peak memory. The rest builds on that
 * one call: prefixes put before a command change its user id, and a small shell script run in a
 * new mount namespace puts a tree on /sys. The two probes run such a command with "true" and keep
 * the reason it failed, or "" if it did not.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const stdout_to& where) {
  int out[2], err[2], closed[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      (where.closed_pipe && pipe2(closed, O_CLOEXEC) != 0))
    return {-1, "", "pipe failed", 0};
  // With its only reader gone before the child starts, a write to this pipe raises SIGPIPE, or
  // gives EPIPE where that signal is ignored.
  if (closed[0] >= 0) close(closed[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // A path wins over closed_pipe. In either case the child gets no copy of out[1], so r.out stays
  // empty.
  if (where.path) {
    posix_spawn_file_actions_addopen(&fa, 1, where.path, O_WRONLY, 0);
  } else if (closed[1] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, closed[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Nothing else of the test runner's: a program's own limits, such as
  // ulimit -n, count from there.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // These pointers borrow from argv and env, which outlive the spawn; execve wants both arrays to
  // end in a null pointer.
  std::vector<char*> args, envs;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  // A test runner may ignore SIGPIPE, and the ignoring would be inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  // The error comes back as the return value, not in errno. PATH is searched as this process has
  // it, not as env gives it.
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must go before the reading starts, or the pipes would never reach
  // their end and the loop would wait forever.
  if (closed[1] >= 0) close(closed[1]);
  close(out[1]);
  close(err[1]);
  run_result r{-1, "", "", 0};
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    r.err = std::string("cannot run ") + argv[0] + ": " + strerror(rc);
    return r;
  }
  // Both pipes at once, so that neither can fill up and stall the child.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* to[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup sets revents too, so a pipe closed without output still reaches the read, which
      // then returns 0.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        to[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll passes over a negative descriptor, so the other pipe can be waited for alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  rusage usage{};
  wait4(pid, &st, 0, &usage);
  r.max_rss_kib = usage.ru_maxrss;
  // A child ended by SIGPIPE, signal 13, gives 141; one that exits with -1 gives 255.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::vector<std::string> as_root() {
  if (geteuid() == 0) return {};
  return {"unshare", "--user", "--map-root-user"};
}

std::vector<std::string> as_user() {
  if (geteuid() != 0) return {};
  // Only the user id changes what glimmet may do: with CAP_DAC_READ_SEARCH
  // the other user reaches the executable and its libraries wherever they
  // are (a fresh root may have "/" at 0700), and may read every file.
  return {"setpriv",
          "--reuid=65534",
          "--regid=65534",
          "--clear-groups",
          "--inh-caps=+dac_read_search",
          "--ambient-caps=+dac_read_search"};
}

std::vector<std::string> base_env() {
  const char* path = getenv("PATH");
  std::vector<std::string> env{std::string("PATH=") +
                               (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

run_result run_over_sysfs(const std::string& glimmet, const std::string& sysroot,
                          const std::vector<std::string>& env) {
  // The explicit vector picks the overload for commands; standard output is captured, by that
  // one's default.
  return run_over_sysfs(std::vector<std::string>{glimmet}, sysroot, env);
}

run_result run_over_sysfs(const std::vector<std::string>& command, const std::string& sysroot,
                          const std::vector<std::string>& env, const stdout_to& out) {
  std::vector<std::string> ns{"unshare", "--mount", "--propagation", "private"};
  // Inserted after "unshare", since these are its options: the user namespace is what lets a
  // caller who is not root make the mount.
  if (geteuid() != 0) ns.insert(ns.begin() + 1, {"--user", "--map-root-user"});
  // sh takes the first word after the script as $0, here sysroot, and the rest as "$@", the
  // command. exec puts the command in the shell's place, so the status is its own.
  return run(ns +
                 std::vector<std::string>{"sh", "-c", "mount --rbind \"$0\" /sys && exec \"$@\"",
                                          sysroot} +
                 command,
             env, out);
}

namespace {

// "" where the probe ran, else what it lacks and what it said.
std::string lacking(run_result r, const char* what) {
  if (r.status == 0) return "";
  while (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
  return std::string(what) + " here: " + r.err;
}

}  // namespace

const std::string& cannot_act_as_root() {
  // A static local is set on the first call only, so later calls start no process.
  static const std::string why =
      lacking(run(as_root() + std::vector<std::string>{"true"}, base_env()),
              "no user namespace to act as root in");
  return why;
}

const std::string& cannot_mount_over_sysfs() {
  static const std::string why = [] {
    char dir[] = "/tmp/glimmet-probe-XXXXXX";
    if (!mkdtemp(dir)) return std::string("no folder of its own in /tmp: ") + strerror(errno);
    run_result r = run_over_sysfs(std::vector<std::string>{"true"}, dir, base_env());
    // The mount was made in the child's own namespace, so here the folder is still empty and can
    // be removed.
    rmdir(dir);
    return lacking(r, "no mount namespace of its own to mount a tree on /sys in");
  }();
  return why;
}

// The left operand is taken by value, so the caller's vector is left as it was.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
