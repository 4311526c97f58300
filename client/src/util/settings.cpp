/*
 * Chooses between a compiled-in value and an environment variable by preprocessor branch, so
 * builds without VELTO_TESTING contain no getenv call here.
 */
#include "util/settings.hpp"

#include <cstdlib>

namespace velto {

std::string build_setting(const char* test_variable, const char* built_in) {
#ifdef VELTO_TESTING
  // A variable set to "" falls through to `built_in`.
  if (const char* v = std::getenv(test_variable); v && *v) return v;
#else
  (void)test_variable;
#endif
  return built_in;
}

std::string outside_address_setting(const char* test_variable, const char* built_in) {
#ifdef VELTO_TESTING
  (void)built_in;
  const char* v = std::getenv(test_variable);
  // getenv gives null when unset, which std::string must not be built from.
  return v ? v : "";
#else
  (void)test_variable;
  return built_in;
#endif
}

}  // namespace velto
