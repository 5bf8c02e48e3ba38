#pragma once
// The error type of the program: an outer text plus the texts of its causes.
// what() is the outer text; full_text() joins the chain with ": ", which is how
// log lines print an error.
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
  // Wraps a cause: its full chain becomes this error's cause list.
  Error(const std::string& text, const std::exception& cause);
  Error(const std::string& text, std::vector<std::string> causes)
      : std::runtime_error(text), causes_(std::move(causes)) {}

  const std::vector<std::string>& causes() const { return causes_; }
  std::string full_text() const;

 private:
  std::vector<std::string> causes_;
};

// The chain of any exception as one line: "outer: cause: cause".
std::string full_error_text(const std::exception& e);

}  // namespace zelto
