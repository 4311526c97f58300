// The name the user gave this computer, as the system keeps it where no tool says it.
//
// On the Mac the name comes from `scutil --get ComputerName`, which callers run
// themselves (mac_fact_tools(), host_facts.hpp). Elsewhere this asks the system:
// on Linux the pretty host name of /etc/machine-info, else the host name. Reads one
// small file; thread-safe.
#pragma once

#include <string>

namespace velto::platform {

// Empty when the system gives none.
std::string native_computer_name();

}  // namespace velto::platform
