#pragma once
// One command call from a page, as the dispatcher sees it: no transport.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/reader.hpp"
#include "core/util/os_error.hpp"

namespace zelto::app::ipc {

using Bytes = std::vector<std::uint8_t>;

// The call's arguments: a JSON object of named arguments, or a bytes payload
// (a page that passed an ArrayBuffer). A JSON value that is not an object
// counts as an object without keys.
using Arguments = std::variant<json::Value, Bytes>;

// The error text a page is answered with: the program's words, and on a line
// of its own after them the system's text when there is one
// ("连接已断开\nTransport endpoint is not connected (os error 107)"); the
// pages show that line as detail (errorParts of web/lib/format.js).
inline std::string page_error_text(const UserText& t) {
  return t.detail.empty() ? t.text : t.text + "\n" + t.detail;
}

// The answer to a page: a JSON value, or an error text (the page's promise
// rejects with that string).
class Outcome {
 public:
  Outcome() = default;  // null
  Outcome(json::Value value) : value_(std::move(value)) {}
  // A record whose keys reach the page in their declaration order.
  Outcome(const json::Ordered& record)
      : value_(json::Value(record)), ordered_(std::make_shared<const json::Ordered>(record)) {}
  static Outcome error(std::string text) {
    Outcome o;
    o.ok_ = false;
    o.error_ = std::move(text);
    return o;
  }

  bool ok() const { return ok_; }
  const json::Value& value() const { return value_; }
  const std::string& error_text() const { return error_; }
  // The record as given, when the value was made from one.
  const json::Ordered* ordered() const { return ordered_.get(); }

 private:
  bool ok_ = true;
  json::Value value_;
  std::shared_ptr<const json::Ordered> ordered_;
  std::string error_;
};

// Answers the page. Called exactly once per call, always on the UI thread.
using ReplyFn = std::function<void(Outcome)>;

// Who called: the label of the calling window ("main", "files", "quick"), or of
// the page-host page.
struct Caller {
  std::string label;
  bool window = false;  // a window's page (false: a page-host page)
};

struct Call {
  std::string label;
  bool window = false;  // from a window's page
  std::string command;
  Arguments args = json::Value::object();
  ReplyFn reply;
};

}  // namespace zelto::app::ipc
