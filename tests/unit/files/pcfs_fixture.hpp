/*
 * Each PcfsTest gets its own temporary folder with subfolders d and e, mapped as drives D: and E:,
 * and a PlainHost built over a Disk on that map. The Disk checks the public `fault` member on
 * every file-system call, so a test can change failures at any time after construction. call
 * passes a JSON request and limits to pcfs_handle. error_of expects that call to throw Error and
 * returns its text. payload_json parses a reply's byte payload as JSON.
 */
#pragma once
// Temporary folders mapped as drives D: and E:, a PlainHost over them with a
// scriptable fault seam, and helpers to run requests.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files/pcfs.hpp"
#include "core/files/validate_path.hpp"
#include "core/util/error.hpp"

namespace zelto::files::testing {

namespace fs = std::filesystem;
using nlohmann::json;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelto-files-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable
    // std::string and not a literal.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, even if the folder is already
    // gone or only partly removable.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content = "") {
  // With empty content this still creates the file, or truncates an existing one.
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Many empty files, quickly.
inline void make_files(const fs::path& folder, int count, const std::string& prefix = "f") {
  for (int i = 0; i < count; ++i) {
    char number[16];
    // Zero padding makes byte order match creation order, e.g. i = 42 gives "f00042".
    std::snprintf(number, sizeof number, "%05d", i);
    // O_CREAT without O_TRUNC leaves an existing file of the same name unchanged.
    int fd = ::open((folder / (prefix + number)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("create failed");
    ::close(fd);
  }
}

class PcfsTest : public ::testing::Test {
 protected:
  PcfsTest() {
    fs::create_directory(d());
    fs::create_directory(e());
    DriveMap drives = DriveMap::empty();
    drives.map('D', d().string());
    drives.map('E', e().string());
    // The lambda captures `this` and reads `fault` on each call, not once at construction, so a
    // later fail_on or assignment affects this host. An empty fault makes every call return 0.
    host_ = std::make_unique<PlainHost>(Disk(drives, [this](FsCall call, const std::string& path) {
      return fault ? fault(call, path) : 0;
    }));
  }

  fs::path d() const { return tmp_.path() / "d"; }
  fs::path e() const { return tmp_.path() / "e"; }
  const PlainHost& host() const { return *host_; }

  PcfsReply call(const json& request, const PcfsLimits& limits = {}) {
    return pcfs_handle(*host_, request, limits);
  }
  // The error text of a request that must fail.
  std::string error_of(const json& request) {
    try {
      call(request);
    } catch (const Error& err) {
      return err.what();
    }
    ADD_FAILURE() << "request succeeded: " << request.dump();
    return "";
  }
  static json payload_json(const PcfsReply& r) {
    return json::parse(std::string(r.payload.begin(), r.payload.end()));
  }

  // Makes one call fail: returns `err` for calls of `kind` on `path`.
  void fail_on(FsCall kind, const fs::path& path, int err) {
    // This replaces any earlier fault. It fires only when the string Disk passes equals
    // path.string() exactly.
    fault = [kind, p = path.string(), err](FsCall c, const std::string& at) { return c == kind && at == p ? err : 0; };
  }

  std::function<int(FsCall, const std::string&)> fault;

 private:
  // tmp_ is declared before host_, so host_ is destroyed first and the folders outlive it.
  TempDir tmp_;
  std::unique_ptr<PlainHost> host_;
};

}  // namespace zelto::files::testing
