// Build-time settings of outside endpoints and trust anchors that tests point
// elsewhere.
//
// A release build always answers the value it was built with. Test builds
// (VELTO_TESTING) answer the environment variable named by the caller instead
// when it is set and not empty, so tests reach peers in their own network
// namespaces and never the production addresses. Thread-safe.
#pragma once

#include <string>

namespace velto {

// `built_in`, or in test builds the value of `test_variable` when it is set and non-empty.
std::string build_setting(const char* test_variable, const char* built_in);

// For outside addresses that a program under test reaches on its own, without a
// test asking for it (the network probe's and the watcher's targets): `built_in`
// in release builds; in test builds only the value of `test_variable`, "" when it
// is unset, so that no test run ever aims at the production address. Callers skip
// the step that needs the address when it is "".
std::string outside_address_setting(const char* test_variable, const char* built_in);

}  // namespace velto
