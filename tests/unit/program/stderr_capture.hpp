/*
 * Tests use StderrCapture to check what code writes to standard error. Construction points
 * descriptor 2 at a file in a private temporary directory, text() reads that file back, and
 * destruction puts the saved descriptor back. Copying is deleted because two objects would both
 * restore and close the same saved descriptor.
 */
#pragma once
// Capturing the standard error stream.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zelto::program::testing {

// Redirects file descriptor 2 into a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_ / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture stderr");
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    // Flushing first makes sure text written through the C stream has reached the file before it
    // is read.
    std::fflush(stderr);
    return test::read_file(file_);
  }

 private:
  // Declared before file_, so the directory exists when the constructor builds file_ from it.
  test::TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace zelto::program::testing
