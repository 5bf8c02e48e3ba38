#pragma once
// Where the user left each window: its place is told by the window shell
// whenever the window rests after a move or a resize, and when it is hidden
// or closed; a window shown or built again comes back there, kept inside the
// work area of its monitor. The places outlive the run in "windows.json" in
// the data folder. UI thread only.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/desktop.hpp"

namespace zelto::app {

struct App;

inline constexpr const char* WINDOW_PLACES_FILE = "windows.json";

// `place` moved and, when larger, shrunk (never below the minimum) so that it
// lies inside `area`; a minimum larger than the area gives way to the area.
platform::WindowPlace clamp_place(platform::WindowPlace place, const platform::WindowPlace& area, int min_width,
                                  int min_height);

class WindowPlaces {
 public:
  // The file is read at the first lookup; a file that is missing or not a
  // places file counts as empty (and is replaced at the next change). What
  // is in its place but not a readable places file is told to `log`, once.
  explicit WindowPlaces(std::filesystem::path file, std::function<void(const std::string&)> log = {})
      : file_(std::move(file)), log_(std::move(log)) {}
  std::optional<platform::WindowPlace> get(const std::string& label);
  // The window was put at `place`, the held one fitted into this screen: the
  // shell telling that place back is not the user moving the window.
  void fitted(const std::string& label, const platform::WindowPlace& place);
  // Remembers and saves (atomically) a place that differs from the one held
  // and from the one it was fitted to; a failed save is logged through `log`
  // and the place still kept.
  void remember(const std::string& label, const platform::WindowPlace& place,
                const std::function<void(const std::string&)>& log);

 private:
  void load();
  std::filesystem::path file_;
  std::function<void(const std::string&)> log_;
  bool loaded_ = false;
  std::map<std::string, platform::WindowPlace> places_;
  std::map<std::string, platform::WindowPlace> fitted_;
};

// Where the window of `spec` is to come back: its remembered place inside the
// work area of the monitor it was on; none when nothing is remembered.
std::optional<platform::WindowPlace> place_to_restore(App& app, const platform::WindowSpec& spec);
// Puts a hidden window (or one about to be built, through spec.place) where
// the user left it. A window on screen stays where it is. The place it was
// put at is not saved until the user moves or sizes the window.
void restore_place(App& app, platform::WindowSpec& spec);

}  // namespace zelto::app
