#include "hostproxy/hostproxy.hpp"

#include "util/errors.hpp"

namespace velto {

Task<void> proxy_watch_task(App&) { co_return; }

Task<Status> enable_proxy_service(App&, ApiSession&, std::optional<std::filesystem::path>) {
  co_return fail(code_error("NOT_AVAILABLE", "代理服务还没有做好"));
}

}  // namespace velto
