// The support report the user exports from the settings page: versions, account,
// install ID, the hypervisor and each VM with its engine and status properties, the
// pre-flight checks and the newest log entries, gathered from every area into one
// text file.
//
// Stateless; the report is built on a runtime task, its file reads on the blocking
// pool.
#pragma once

#include <filesystem>
#include <string>

#include "util/handler.hpp"

namespace velto {

// The execution engine a VM log names ("native", "VT-x", "AMD-V", "unknown"), or
// "-" when the log cannot be read. Reads the file in 1 MiB blocks, so a log of any
// size costs little memory; the answer is that of a search of the whole text.
// Blocking.
std::string log_engine(const std::filesystem::path& log);

// The support report: versions, account, install ID, the hypervisor and each VM
// with its engine and status properties, the pre-flight checks and the newest 500
// log entries. Failures of its sources become placeholders.
Task<std::string> diagnostics_report_text();

// IPC command: writes the report to <data>/diagnostics/velto-diag-<local time>.txt,
// shows it in the file manager and resolves with its path; the I/O error when the
// folder or the file cannot be written.

Task<Result<json>> export_diagnostics_command(App& app, const CommandArgs& args);

}  // namespace velto
