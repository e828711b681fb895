// Running an executable as a real process, as its users do.
#pragma once

#include <string>
#include <vector>

struct run_result {
  int status;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with exactly the environment env.
// stdout_path: where standard output goes instead of being captured.
run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const char* stdout_path = nullptr);

// The command prefix that runs a program with a real user id of 0: nothing
// as root, a user namespace that maps the caller to root otherwise.
std::vector<std::string> as_root();

// The prefix that runs a program with a real user id that is not 0.
std::vector<std::string> as_user();

// The environment that the programs under test get: PATH and nothing else.
std::vector<std::string> base_env();

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b);

std::string read_file(const std::string& path);
