/*
 * Keeps the place where each window was left, by label, in a JSON object read on the first lookup.
 * Each entry must carry four integer fields inside fixed bounds, or it is skipped. A place is
 * restored clamped into its monitor's work area, and the fitted place is noted so that the shell
 * reporting it back is not saved as a user move. Any other new place replaces the held one and the
 * whole map is rewritten atomically.
 */
#include "app/desktop/window_places.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "core/json/atomic_file.hpp"
#include "core/json/reader.hpp"
#include "core/util/read_all.hpp"

namespace zelto::app {

namespace {

// A places file is a few lines; anything larger is not one.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;
// Far beyond any screen: a number past it is not a place.
constexpr std::int64_t MAX_COORDINATE = 1 << 20;

// Gives the member only when it is present, an integer and within [low, MAX_COORDINATE]. Positions
// take -2^20 as low and sizes take 1, so the cast to int cannot overflow.
std::optional<int> coordinate(const json::Value& object, const char* name, std::int64_t low) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const std::int64_t v = it->get<std::int64_t>();
  if (v < low || v > MAX_COORDINATE) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

platform::WindowPlace clamp_place(platform::WindowPlace place, const platform::WindowPlace& area, int min_width,
                                  int min_height) {
  // A minimum larger than the area gives way to it: nothing sticks out.
  place.width = std::min(std::max(place.width, min_width), area.width);
  // For example, a width of 1500 with a minimum of 860 on a 1280-wide area becomes min(max(1500,
  // 860), 1280) = 1280.
  place.height = std::min(std::max(place.height, min_height), area.height);
  // An area of zero or negative size would otherwise leave a size below 1.
  place.width = std::max(place.width, 1);
  place.height = std::max(place.height, 1);
  // The right edge is pulled in first and the left edge wins last: with an area at x 0 and width
  // 1280, a place at x 900 with width 600 moves to min(900, 680) = 680, then max(680, 0) = 680.
  place.x = std::max(std::min(place.x, area.x + area.width - place.width), area.x);
  place.y = std::max(std::min(place.y, area.y + area.height - place.height), area.y);
  return place;
}

void WindowPlaces::load() {
  // Set before reading, so a missing or broken file is tried and logged only once per object.
  loaded_ = true;
  json::Value v;
  try {
    std::optional<std::string> text = read_regular_file(file_, MAX_FILE_BYTES);
    if (!text) return;
    v = json::parse(*text);
  } catch (const std::exception& e) {
    if (log_) log_(std::string("[window] the window places are not read: ") + e.what());
    return;
  }
  // A top-level value that is not an object leaves the map empty.
  if (!v.is_object()) return;
  for (const auto& [label, entry] : v.items()) {
    if (!entry.is_object()) continue;
    auto x = coordinate(entry, "x", -MAX_COORDINATE), y = coordinate(entry, "y", -MAX_COORDINATE);
    auto width = coordinate(entry, "width", 1), height = coordinate(entry, "height", 1);
    // An entry lacking any one of the four valid fields is dropped while the others load.
    if (x && y && width && height) places_[label] = {*x, *y, *width, *height};
  }
}

std::optional<platform::WindowPlace> WindowPlaces::get(const std::string& label) {
  if (!loaded_) load();
  auto it = places_.find(label);
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

void WindowPlaces::fitted(const std::string& label, const platform::WindowPlace& place) {
  // A fit that equals the held place is no fit at all, so any older fit for the label is cleared.
  if (get(label) == place)
    fitted_.erase(label);
  else
    fitted_[label] = place;
}

void WindowPlaces::remember(const std::string& label, const platform::WindowPlace& place,
                            const std::function<void(const std::string&)>& log) {
  // get() also triggers the first load, so the held map is complete before it is written back.
  if (get(label) == place) return;
  // Where the program put the window on a smaller screen is not where the
  // user left it: the user's own place stays for the larger screen.
  auto it = fitted_.find(label);
  // Only the exact fitted place is ignored; any other report is a user move and clears the fit.
  if (it != fitted_.end() && it->second == place) return;
  fitted_.erase(label);
  places_[label] = place;
  json::Ordered out = json::Ordered::object();
  for (const auto& [l, p] : places_)
    out[l] = json::Ordered{{"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}};
  try {
    json::write_file_atomic(file_, out.dump(2));
  } catch (const std::exception& e) {
    if (log) log(std::string("[window] cannot save the window places: ") + e.what());
  }
}

std::optional<platform::WindowPlace> place_to_restore(App& app, const platform::WindowSpec& spec) {
  auto& windows = app.desktop.windows;
  if (!windows || !app.window_places) return std::nullopt;
  std::optional<platform::WindowPlace> place = app.window_places->get(spec.label);
  if (!place) return std::nullopt;
  // Without a known work area the stored place is returned unclamped.
  if (std::optional<platform::WindowPlace> area = windows->work_area(*place))
    return clamp_place(*place, *area, spec.min_width, spec.min_height);
  return place;
}

void restore_place(App& app, platform::WindowSpec& spec) {
  auto& windows = app.desktop.windows;
  if (!windows) return;
  std::optional<platform::WindowPlace> place = place_to_restore(app, spec);
  if (!place) return;
  // An absent window takes the place through its spec, and a hidden one is moved. A visible one
  // returns before anything is recorded as fitted.
  if (!windows->exists(spec.label))
    spec.place = place;
  else if (!windows->is_visible(spec.label))
    windows->set_place(spec.label, *place);
  else
    return;
  app.window_places->fitted(spec.label, *place);
}

}  // namespace zelto::app
