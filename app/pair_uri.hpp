#pragma once
// The pairing link for test set-ups: printed on the standard error stream
// when ZORVIK_PRINT_PAIR_URI is present.
#include <functional>
#include <string>

#include "core/program/process.hpp"

namespace zelto::app {

// With ZORVIK_PRINT_PAIR_URI present (any value, also empty), writes
// "[pair] uri <uri>" to the standard error stream only: the URI carries a live
// pairing token, and app.log is what the diagnostics report copies.
void print_pair_uri_if_asked(const program::EnvLookup& env, const std::function<std::string()>& pairing_uri);

}  // namespace zelto::app
