// The build as a user sees it: what `cmake --install` puts into a prefix, the installed tool at
// work, and a configuration without tests and benchmarks that needs no GoogleTest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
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
// DESTDIR, which packaging scripts set, would move the installation below it.
std::string install_into(const TempDir& prefix) {
  const RunResult r = run_program(
      "/usr/bin/env",
      {"-u", "DESTDIR", kCmake, "--install", MARROWLIGHT_BUILD_DIR, "--prefix", prefix.path()},
      prefix.path());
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

// Asks CMake, before it configures `build_dir`, to describe the targets it makes there.
void request_code_model(const std::string& build_dir) {
  const fs::path queries = fs::path(build_dir) / ".cmake/api/v1/query";
  fs::create_directories(queries);
  write_file((queries / "codemodel-v2").string(), {});
}

// The names of the targets in the code model that CMake wrote into `build_dir` when it
// configured it, whatever the generator; a target's id is "NAME::@HASH".
std::set<std::string> target_names(const std::string& build_dir) {
  std::set<std::string> names;
  const fs::path replies = fs::path(build_dir) / ".cmake/api/v1/reply";
  for (const fs::directory_entry& entry : fs::directory_iterator(replies)) {
    if (entry.path().filename().string().rfind("codemodel-v2-", 0) != 0) continue;
    const std::vector<uint8_t> bytes = read_file(entry.path().string());
    const std::string text(bytes.begin(), bytes.end());
    const std::regex id(R"re("id"\s*:\s*"([^"]*)::@)re");
    for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it)
      names.insert((*it)[1]);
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
  request_code_model(build.path());
  const RunResult r =
      run_program(kCmake,
                  {"-S", MARROWLIGHT_SOURCE_DIR, "-B", build.path(), "-G", MARROWLIGHT_GENERATOR,
                   "-DCMAKE_CXX_COMPILER=" MARROWLIGHT_CXX, "-DBUILD_TESTING=OFF",
                   "-DMARROWLIGHT_BENCH=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"},
                  build.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::set<std::string> targets = target_names(build.path());
  EXPECT_EQ(targets.count("marrowlight"), 1u);
  for (const std::string& name : targets) {
    EXPECT_FALSE(ends_with(name, "_test")) << name;
    EXPECT_FALSE(ends_with(name, "_bench")) << name;
  }
}
