/*
 * Flattens nested errors into one list of cause texts and joins that list into a single line for
 * logs.
 */
#include "core/util/error.hpp"

namespace zelto {

Error::Error(const std::string& text, const std::exception& cause) : std::runtime_error(text) {
  causes_.push_back(cause.what());
  // A wrapped Error adds its own causes after its text, so the chain stays flat, outermost first.
  if (auto* inner = dynamic_cast<const Error*>(&cause)) {
    causes_.insert(causes_.end(), inner->causes().begin(), inner->causes().end());
  }
}

std::string Error::full_text() const {
  std::string out = what();
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string full_error_text(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->full_text();
  return e.what();
}

}  // namespace zelto
