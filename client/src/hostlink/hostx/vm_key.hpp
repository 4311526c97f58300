// The VM login key: an Ed25519 key pair in <data>/hostx (vm_key, mode 600, and
// vm_key.pub, "ssh-ed25519 <Base64> velto-host") with which programs on this
// machine log in to a VM as vmuser; every set-up run puts its public line into the
// VM's authorized_keys.
//
// Thread-safe: the key files are made under a process-wide lock, so concurrent
// set-up runs share one key.
#pragma once

#include <string>

#include "util/result.hpp"

namespace velto {

// The public line of the VM login key (without line feed), making the pair when
// vm_key is missing or vm_key.pub does not hold an Ed25519 line.
Result<std::string> ensure_link_key();

}  // namespace velto
