#pragma once
// A phone that serves its files over an open session: the phone app's side
// of the PC's file-system requests ("roots", "list", "walk", "stat", "mkdir",
// "rename", "delete", "copy", "move", "thumb", "pull"), answered from a
// PhoneFolder, and files the PC offers, saved into the folder they are
// offered for. A "file.cancel" from the PC stops a pull being sent and drops
// a file being received. One phone path can be held back for a while: a pull
// of it starts late, and a file offered under it is accepted late, so a test
// can cancel it on the way.
//
// Used by the loopback tests (one thread serves) and by `testpeer
// serve-phone`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/peer/phone_folder.hpp"
#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::test {

struct PhoneServerOptions {
  std::filesystem::path root;
  std::size_t page = 500;                    // entries per "list" and "walk" page
  std::optional<std::string> delay_path;     // a phone path held back
  std::chrono::milliseconds delay{2000};
  std::string default_dir = "/sdcard/Download";  // where offers without "dir" go
  // Whether the phone answers "status", "ring", "media" and "open"; an older
  // phone app leaves them unanswered.
  bool device_ops = true;
  // File ops ("delete", "pull", ...) the phone logs and never answers.
  std::set<std::string> unanswered;
  // Ops the phone app does not know: each is refused with "不支持的操作：{op}".
  std::set<std::string> refused;
};

class PhoneServer {
 public:
  PhoneServer(ScriptedPeer& peer, PhoneServerOptions options);
  ~PhoneServer();
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;

  // Serves until `stop` is set or the PC closes the session.
  void serve(const std::atomic<bool>& stop);

  // What happened, one line each: "fs <op> <path>", "fs ring start|stop", "fs <op> refused",
  // "fs media <action>", "fs open <url>", "offer <id> <name> <dir>",
  // "received <phone path>", "pull <path>", "pulled <path>", "cancel <id>".
  std::vector<std::string> log() const;
  // Called with each line as it is logged (testpeer prints them).
  std::function<void(const std::string&)> on_line;
  // Answers a request in place of the folder when it gives a reply (tests
  // that need a phone saying what no folder would); may throw zelto::Error.
  std::function<std::optional<PhoneReply>(const std::string& op, const json::Value& request)> script;

 private:
  struct Outgoing;
  struct Incoming;
  struct Offer;

  void handle(const WireMessage& m);
  void handle_fs(const WireMessage& m);
  // The phone's own ops (battery, ringing, media keys, links); none when `op`
  // is not one of them.
  std::optional<json::Value> device_op(const std::string& op, const json::Value& request);
  void start_pull(const std::string& rid, const std::string& path);
  void accept(Offer offer);
  void step_streams();
  void note(const std::string& line);
  std::chrono::milliseconds next_wait() const;

  ScriptedPeer& peer_;
  PhoneServerOptions options_;
  PhoneFolder folder_;
  std::map<std::string, Outgoing> outgoing_;  // pulls being sent, by rid
  std::map<std::string, Incoming> incoming_;  // offered files being received, by id
  std::map<std::string, Offer> offers_;       // offers held back, by id
  bool ringing_ = false;
  int media_volume_ = 7;
  mutable std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace zelto::test
