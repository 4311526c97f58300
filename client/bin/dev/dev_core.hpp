// The core description as velto-dev reads it (the description file of `velto-dev core`, the
// body of serve's ensure-core path): a JSON object with the fields of CoreSpec,
// its airport "nodes" in the service's form (id, name, region, outbound, dns).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "dev_command.hpp"
#include "network/hostcore/config.hpp"
#include "util/result.hpp"

namespace velto::dev {

// The description, or an error that starts with `where` and names the members of
// the wrong type.
Result<CoreSpec> core_spec_from_json(const nlohmann::json& doc, const std::string& where);

}  // namespace velto::dev
