#pragma once
// The text of the exception a call throws, for tables of expected errors.
#include <exception>
#include <functional>
#include <string>

namespace zelto::test {

// what() of the exception `f` throws; "<no error>" when it returns.
inline std::string error_text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace zelto::test
