#pragma once
// The outcome of a receive with a time limit: a value, the end of the channel,
// or the end of the time limit. The three must stay apart: a caller that waits
// for a user's answer treats "closed" and "timed out" differently.
#include <optional>
#include <utility>

namespace zelto::rt {

enum class RecvStatus { value, closed, timed_out };

template <typename T>
struct TimedRecv {
  RecvStatus status = RecvStatus::closed;
  std::optional<T> value;  // set exactly when status is RecvStatus::value

  static TimedRecv of(T v) { return {RecvStatus::value, std::move(v)}; }
  static TimedRecv closed() { return {RecvStatus::closed, std::nullopt}; }
  static TimedRecv timed_out() { return {RecvStatus::timed_out, std::nullopt}; }
  // From a plain receive: a value, or nullopt for the end of the channel.
  static TimedRecv from(std::optional<T> v) { return v ? of(std::move(*v)) : closed(); }

  bool has_value() const { return status == RecvStatus::value; }
  bool is_closed() const { return status == RecvStatus::closed; }
  bool is_timed_out() const { return status == RecvStatus::timed_out; }
};

}  // namespace zelto::rt
