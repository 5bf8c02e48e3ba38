#pragma once
// In-memory file facilities for tests: scripted known folders, a Trash that
// records each item (and fails where told), an opener that records calls.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace zelto::platform {

class FakeKnownFolders final : public KnownFolders {
 public:
  std::map<KnownFolder, std::string> folders;
  std::optional<std::string> path(KnownFolder folder) const override {
    auto it = folders.find(folder);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  }
};

// Records the items it is given. It moves nothing; an item listed in
// `failures` fails so.
class FakeTrash final : public Trash {
 public:
  std::optional<TrashFailure> trash(const std::string& path) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(path);
    auto it = failures.find(path);
    if (it != failures.end()) return it->second;
    return std::nullopt;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::map<std::string, TrashFailure> failures;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeOpener final : public Opener {
 public:
  void open_with_shell(const std::string& path) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
  }
  void reveal(const std::string& path) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
  }
  bool open_in_file_manager(const std::string& folder) override {
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
    return true;
  }
  // Records the address; `ended` is called at once.
  bool open_url(const std::string& url, std::function<void()> ended) override {
    {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
    }
    if (ended) ended();
    return true;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }
  std::vector<std::string> folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_, revealed_, folders_, urls_;
};

}  // namespace zelto::platform
