// Every tree-file case in tests/cases, run through glimmet-fixture as a
// process and held to its .expect file (see tests/cases/README.md).
// GLIMMET_CASES names another folder of cases, and GLIMMET_CASE one case
// alone: ctest runs each so, as it finds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/needs.h"
#include "tests/process.h"

namespace fs = std::filesystem;

namespace {

// The environment variable wins over the compile-time macro of the same name, which is the
// fallback.
std::string cases_dir() {
  const char* dir = getenv("GLIMMET_CASES");
  return dir ? dir : GLIMMET_CASES;
}

struct expectation {
  int status = -1;
  std::vector<std::string> args;
  bool as_user = false;
  std::string tree;  // "unset": GLIMMET_TREE is not set
  std::string out, err;
};

// Settings come first and unrecognised ones are passed over. From the first "---" marker on, every
// line that is not itself a marker is expected output, even one that reads like a setting.
expectation parse(const std::string& name) {
  expectation e;
  e.tree = name + ".json";
  std::istringstream in(read_file(cases_dir() + "/" + name + ".expect"));
  std::string line;
  std::string* section = nullptr;
  while (std::getline(in, line)) {
    if (line == "--- stdout") {
      section = &e.out;
    } else if (line == "--- stderr") {
      section = &e.err;
    } else if (section) {
      *section += line + "\n";
    } else if (line.rfind("status ", 0) == 0) {
      e.status = std::stoi(line.substr(7));
    } else if (line.rfind("args", 0) == 0) {
      // Splits at whitespace with no quoting, so "args -a b" gives two arguments and none can
      // contain a space.
      std::istringstream words(line.substr(4));
      for (std::string w; words >> w;) e.args.push_back(w);
    } else if (line == "as user") {
      e.as_user = true;
    } else if (line.rfind("tree ", 0) == 0) {
      e.tree = line.substr(5);
    }
  }
  return e;
}

std::vector<std::string> case_names() {
  if (const char* name = getenv("GLIMMET_CASE")) return {name};
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(cases_dir()))
    if (entry.path().extension() == ".expect") names.push_back(entry.path().stem().string());
  // Directory iteration has no set order; sorting keeps the order of the tests the same from run
  // to run.
  std::sort(names.begin(), names.end());
  return names;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // Steps past the inserted text, so a replacement that contains the searched text is not replaced
  // again. An empty from would never finish.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

class TreeCase : public testing::TestWithParam<std::string> {};

TEST_P(TreeCase, Output) {
  expectation e = parse(GetParam());
  ASSERT_NE(e.status, -1) << "the .expect file gives no status";
  std::string tree = cases_dir() + "/" + e.tree;
  std::vector<std::string> env = base_env();
  if (e.tree != "unset") env.push_back("GLIMMET_TREE=" + tree);
  // Only the expected standard error has the placeholder filled in; standard output is compared as
  // written.
  replace_all(e.err, "@TREE@", tree);
  if (!e.as_user) NEEDS(cannot_act_as_root());
  std::vector<std::string> argv =
      (e.as_user ? as_user() : as_root()) + std::vector<std::string>{GLIMMET_FIXTURE} + e.args;
  run_result r = run(argv, env);
  EXPECT_EQ(r.out, e.out);
  EXPECT_EQ(r.err, e.err);
  EXPECT_EQ(r.status, e.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeCase, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string n = param.param;
                           // GoogleTest allows only letters, digits and underscores here, so "a-b"
                           // becomes "a_b". Names must stay unique after this, so "a-b" and "a_b"
                           // cannot both be cases.
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
