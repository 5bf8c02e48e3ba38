#pragma once
// A private X server for one test: Xvfb picks a free display number itself
// (-displayfd), so tests running at the same time never share a display and
// need no lock. Stopped (and waited for) when the object goes.
#include <string>

#include <sys/types.h>

namespace zelto::test {

inline constexpr const char* XVFB = "/usr/bin/Xvfb";
inline constexpr const char* XCLIP = "/usr/bin/xclip";
inline constexpr const char* X_OWNER_SCRIPT = ZELTO_SOURCE_DIR "/tests/support/x_owner.py";

class Xvfb {
 public:
  // Throws zelto::Error when the server does not come up within 20 s.
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<number>"
  const std::string& display() const { return display_; }
  // "DISPLAY=:<number>", for a child's environment.
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Whether Xvfb, xclip and python3-xlib are installed; X tests skip without them.
bool x_tools_ready();

}  // namespace zelto::test
