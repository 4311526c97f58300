// The client's side of global TUN mode: elevating the helper run (hostproxy/tun),
// accepting its connection and proving the token back, the reader and writer
// tasks on that connection, and the wait for the core under the helper.
//
// A TunHelper is the service's core in global mode. Its reader and writer are
// independent tasks on one strand; TunShared is locked only for single reads and
// writes. Releasing a TunHelper queues the stop message: the writer delivers it,
// half-closes the connection and ends; the helper then kills the core and exits.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hostproxy/settings.hpp"
#include "network/hostcore/controller.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto {

struct TunShared {
  std::mutex mu;
  std::optional<std::string> exit;  // the last exit text not yet taken
  bool gone = false;                // the connection to the helper has ended
};

// The messages for the writer, in order; closed once the writer ended or the
// stop message was queued.
class TunOutbox {
 public:
  struct Item {
    std::string text;
    bool stop = false;
  };
  // False when the queue is closed.
  bool push(std::string text, bool stop = false);
  void close();
  // The next message; none once the queue is closed and empty.
  Task<std::optional<Item>> next();

 private:
  std::mutex mu_;
  std::deque<Item> items_;
  bool closed_ = false;
  Notify wake_;
};

class TunHelper {
 public:
  TunHelper(std::shared_ptr<TunOutbox> outbox, std::shared_ptr<TunShared> shared);
  TunHelper(TunHelper&&) noexcept = default;
  TunHelper& operator=(TunHelper&& other) noexcept;  // stops the helper held before
  ~TunHelper();                                      // send_tun_stop

  std::shared_ptr<TunOutbox> outbox;
  std::shared_ptr<TunShared> shared;
};

bool tun_helper_alive(const TunHelper& helper);
// The exit text, if one came since the last take.
std::optional<std::string> take_tun_exit(TunHelper& helper);
// Queues the stop message and closes the queue; the handle is empty afterwards.
void send_tun_stop(TunHelper& helper);

// The quoted form for /bin/sh: 'text' with every ' written as '\''.
std::string shell_single_quote(std::string_view text);

// The processes whose connections bypass the TUN device: this executable, the core
// and the VM's own processes, without repeats of the entry before.
std::vector<std::string> tun_direct_process_names();

// Another program's TUN device ("utun…") that carries the route to `address`.
Task<std::optional<std::string>> default_route_interface(std::string address);

// default_route_interface for the public resolver's address: another program's TUN
// device that would carry the client's traffic.
Task<std::optional<std::string>> tun_route_taken();

// The gateway domain names of every VM in the state file, in order of discovery:
// the hosts of fwd_upstreams, alt_upstreams and relay_upstream that are names.
std::vector<std::string> vm_gateway_domains();

// What the TUN start needs from the service's start.
struct TunStart {
  nlohmann::json config;  // build_proxy_config's document, before the TUN additions
  CoreController controller;
  std::filesystem::path core;
  HostProxySettings settings;
};

// The TUN branch of the service's start: makes a helper run as administrator
// (unless `reuse` holds a live one), hands it the configuration and waits for the
// core's controller. On failure a helper made or reused here is stopped.
Task<Result<TunHelper>> start_tun_core(TunStart start, std::optional<TunHelper> reuse);

}  // namespace velto
