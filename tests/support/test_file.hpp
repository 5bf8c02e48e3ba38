#pragma once
// The tests of one folder share an executable; each source file still runs as
// its own process. `--test-file=<folder>/<path>_test.cpp` keeps the tests
// defined in that file and drops the rest.

namespace zelto::test {

// Call after InitGoogleTest. Returns false, having said why on standard error,
// when the named file defines no test in this executable or one of its test
// names is defined in another file too. An explicit --gtest_filter (as a
// death test's child process gets) is kept as given. A suite that two files
// define with different fixtures fails by GoogleTest's own check.
bool select_test_file(int argc, char** argv);

}  // namespace zelto::test
