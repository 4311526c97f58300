#include "api/restore.hpp"

#include "api/core.hpp"
#include "app_state.hpp"
#include "logbuf.hpp"

namespace velto {

Task<void> restore_after_login(App& app) {
  if (!co_await api_session(app.state.session)) {
    app_log("INFO", "forward", "未登录，不恢复入口转发器（运行中的虚拟机保持断网，登录后自动恢复）");
    co_return;
  }
  // The forwarders, cores and the host proxy service are brought back here once
  // those areas can restore theirs.
}

}  // namespace velto
