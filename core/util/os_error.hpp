#pragma once
// Display text of an operating-system error, as logs and error chains show it:
// "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace zelto {

std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace zelto
