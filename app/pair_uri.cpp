#include "app/pair_uri.hpp"

namespace zelto::app {

void print_pair_uri_if_asked(const program::EnvLookup& env, const std::function<std::string()>& pairing_uri) {
  if (!env("ZORVIK_PRINT_PAIR_URI")) return;
  program::stderr_line("[pair] uri " + pairing_uri());
}

}  // namespace zelto::app
