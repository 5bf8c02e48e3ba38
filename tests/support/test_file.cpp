#include "tests/support/test_file.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <string_view>

namespace zelto::test {

namespace {

constexpr std::string_view kFlag = "--test-file=";

// __FILE__ is absolute or relative to the build folder, depending on the
// compiler launcher; the folder-relative name is its tail either way.
bool names_file(std::string_view path, std::string_view file) {
  if (path == file) return true;
  return path.size() > file.size() && path.ends_with(file) && path[path.size() - file.size() - 1] == '/';
}

}  // namespace

bool select_test_file(int argc, char** argv) {
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) file = arg.substr(kFlag.size());
  }
  if (file.empty()) return true;
  // Every test's full name with the file it comes from. A name is a filter
  // pattern, so a name defined in two files would run both tests.
  std::multimap<std::string, std::string> files_of;
  const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < all.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *all.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(t);
      files_of.emplace(std::string(test.test_suite_name()) + "." + test.name(), test.file());
    }
  }
  std::string filter;
  bool ambiguous = false;
  for (const auto& [name, path] : files_of) {
    if (!names_file(path, file)) continue;
    if (files_of.count(name) > 1) {
      std::cerr << name << " is defined in more than one file of " << argv[0] << "\n";
      ambiguous = true;
    }
    if (!filter.empty()) filter += ':';
    filter += name;
  }
  if (ambiguous) return false;
  if (filter.empty()) {
    std::cerr << "no test of " << file << " in " << argv[0] << "\n";
    return false;
  }
  if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, filter);
  return true;
}

}  // namespace zelto::test
