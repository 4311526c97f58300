// The SFTP server's replies made from host data: file attributes from metadata,
// the long names of listings, the dummy entries, the default status texts, and
// the status (with its log line) that a host failure becomes.
//
// Pure conversions apart from sftp_log_error's log line; thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostlink/hostsftp/wire.hpp"
#include "util/result.hpp"

namespace velto::sftp {

// Attributes of a host file. The permissions keep the file's real type bits, so a
// FIFO, socket or device lists as what it is.
Attrs attrs_from_stat(const struct stat& st);

// Size 0, ids 0, permissions 0o040777, times 0: the attributes of "." and ".."
// and of the single name that realpath and readlink answer with.
Attrs dummy_attrs();
NameEntry dummy_entry(std::string name);

// "<t><rwx> 0 <owner> <group> <size> <date> <name>" with the date in UTC.
std::string long_name(std::string_view name, const std::optional<Attrs>& attrs);

NameEntry listing_entry(std::string name, std::optional<Attrs> attrs);

// "Ok", "Eof", "No such file", ...; "Failure" for an unknown code.
std::string_view default_status_text(std::uint32_t code);

// The numbers of a statvfs reply: block size, fragment size, blocks, free blocks,
// blocks available, files, free files, files available, file system id, flags
// (read-only 1, no set-id 2) and the longest name.
std::vector<std::uint64_t> statvfs_numbers(const struct statvfs& v);

struct StatusReply {
  std::uint32_t code = kOk;
  std::string message;
};

// A status with its default text.
StatusReply status_of(std::uint32_t code);

// The status a host failure becomes: not found (or a component that is no folder) 2,
// permission refused 3, anything else 4; the message is the failure's text, a system error's description
// followed by " (os error <n>)". Every failure but not-found is logged as WARN.
StatusReply sftp_log_error(const Error& failure);

}  // namespace velto::sftp
