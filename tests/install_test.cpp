// The build as a user sees it: what `cmake --install` puts into a prefix, the installed tool at
// work, and a configuration without tests and benchmarks that needs no GoogleTest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kBinary = MARROWLIGHT_BINARY;
const std::string kCmake = MARROWLIGHT_CMAKE;
const std::string kExamples = MARROWLIGHT_EXAMPLES_DIR;
const std::vector<std::string> kOutputs = {"mask.bmp", "gray.bmp", "Result.bmp"};

// Installs the build tree of this test into `prefix` and gives the installed tool's path.
std::string install_into(const TempDir& prefix) {
  const RunResult r = run_program(
      kCmake, {"--install", MARROWLIGHT_BUILD_DIR, "--prefix", prefix.path()}, prefix.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return prefix.file(MARROWLIGHT_INSTALL_BINDIR "/marrowlight");
}

// Every file below `root` that is not a directory, by its path relative to `root`.
std::set<std::string> files_below(const std::string& root) {
  std::set<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

// The names of the build targets that the generator lists in its "help" target, one per line
// ("... name" from Makefiles, "name: phony" from Ninja).
std::set<std::string> target_names(const std::string& build_dir, const std::string& cwd) {
  const RunResult r = run_program(kCmake, {"--build", build_dir, "--target", "help"}, cwd);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("... ", 0) == 0) line.erase(0, 4);
    names.insert(line.substr(0, line.find_first_of(" :")));
  }
  return names;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST(Install, PutsOnlyTheToolIntoBin) {
  TempDir prefix;
  const std::string tool = install_into(prefix);
  EXPECT_EQ(files_below(prefix.path()),
            std::set<std::string>{MARROWLIGHT_INSTALL_BINDIR "/marrowlight"});
  struct stat info;
  ASSERT_EQ(stat(tool.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

TEST(Install, InstalledToolColourisesTheExamplePairLikeTheBuiltOne) {
  TempDir prefix, installed_run, built_run;
  const std::string tool = install_into(prefix);
  const std::vector<std::string> args = {kExamples + "/cat_x4_low.bmp",
                                         kExamples + "/cat_x4_high.bmp", "1"};
  const RunResult installed = run_program(tool, args, installed_run.path());
  const RunResult built = run_program(kBinary, args, built_run.path());
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(installed.out, built.out);
  for (const std::string& name : kOutputs)
    EXPECT_EQ(read_file(installed_run.file(name)), read_file(built_run.file(name))) << name;
}

// GoogleTest is made unfindable, so any use of it outside the tests fails the configuration.
TEST(MinimalBuild, ConfiguresWithoutGoogleTestAndListsNoTestOrBenchProgram) {
  TempDir build;
  const RunResult r =
      run_program(kCmake,
                  {"-S", MARROWLIGHT_SOURCE_DIR, "-B", build.path(), "-G", MARROWLIGHT_GENERATOR,
                   "-DCMAKE_CXX_COMPILER=" MARROWLIGHT_CXX, "-DBUILD_TESTING=OFF",
                   "-DMARROWLIGHT_BENCH=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"},
                  build.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::set<std::string> targets = target_names(build.path(), build.path());
  EXPECT_EQ(targets.count("marrowlight"), 1u);
  for (const std::string& name : targets) {
    EXPECT_FALSE(ends_with(name, "_test")) << name;
    EXPECT_FALSE(ends_with(name, "_bench")) << name;
  }
}
