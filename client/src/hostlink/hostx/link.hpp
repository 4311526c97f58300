// The host-exec link of each VM: one background task per VM with host exec on that
// keeps a link session into the VM (reverse forward, link files, mount of the host
// folder) and rebuilds it when it breaks, and that removes the link from the VM
// when host exec is switched off.
//
// start_hostx_link is the only way a link task starts; a process-wide set of VM ids
// keeps it to one task per VM. Tasks run detached on the runtime until their VM is
// gone or switched off; they log what goes wrong once per distinct error and keep
// the link status registry up to date. Thread-safe.
#pragma once

#include <string>

#include "hostlink/hostx/vm_ssh.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// Starts the VM's link task unless one runs: for a VM with host exec on, or for one
// switched off that still has a status entry (its task then removes the link).
void start_hostx_link(const std::string& id);

// The start-up's link work: vms.txt rewritten, the host side installed, and a link
// task for every VM with host exec on.
Task<void> start_host_links();

// The body of a link task; ends when the VM is gone or its host exec is off.
Task<void> run_hostx_link(std::string id);

// One run of the link: session, forward, link files, ready, then watching until the
// session breaks (an error) or the VM's host-exec settings change (success).
Task<Status> setup_hostx_in_vm(std::string id, LinkTarget target);

// Removes the link from the VM with the teardown script.
Task<Status> teardown_hostx_in_vm(LinkTarget target);

// Removes `name` in the folder `parent` with everything inside, never following a
// symbolic link, not even one put in place while the removal runs. Blocking.
Status remove_tree_nofollow(const std::string& parent, const std::string& name);

}  // namespace velto
