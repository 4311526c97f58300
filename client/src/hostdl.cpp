#include "hostdl.hpp"

namespace velto {

// Downloads on behalf of a VM are not offered by this build: the request fails.
Task<void> host_fetch(std::shared_ptr<HostChannel> channel, HostExecContext, std::string) {
  channel->send_exit_status(1);
  channel->close();
  co_return;
}

}  // namespace velto
