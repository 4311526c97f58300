/*
 * Hands out the public line of the key pair on disk, or generates and stores a new pair, with
 * check and creation under one lock.
 */
#include "hostlink/hostx/vm_key.hpp"

#include <fcntl.h>

#include <mutex>

#include "hostlink/hostexec/link_key.hpp"
#include "hostlink/hostx/status.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {

struct VmKeyLock {
  std::mutex mu;
};

Result<std::string> make_vm_key() {
  const auto dir = hostx_dir();
  if (auto st = ensure_dir(dir); !st) return fail(std::move(st.error()));
  auto key = generate_link_key();
  if (!key) return fail(std::move(key.error()));
  auto identity = link_identity_text(*key);
  if (!identity) return fail(std::move(identity.error()));
  auto pub = link_host_key_text(*key);
  if (!pub) return fail(std::move(pub.error()));
  const std::string line = *pub + " velto-host";

  const auto priv_path = dir / "vm_key";
  std::error_code ec;
  // The error is ignored because a file left in place makes the exclusive open below fail.
  std::filesystem::remove(priv_path, ec);
  // The mode applies only to a file the open creates, so an existing one must not be reused.
  auto fd = UniqueFd::open(priv_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(std::move(fd.error()));
  if (auto w = write_all(fd->get(), identity->view()); !w) return fail(std::move(w.error()));
  // Closed explicitly so that a failure here is returned.
  if (auto c = fd->close(); !c) return fail(std::move(c.error()));
  if (auto w = write_file_atomic(dir / "vm_key.pub", line + "\n"); !w) return fail(std::move(w.error()));
  return line;
}

}  // namespace

Result<std::string> ensure_link_key() {
  std::lock_guard lock(process_wide<VmKeyLock>().mu);
  const auto dir = hostx_dir();
  std::error_code ec;
  // A failed lookup counts as a missing key and leads to a new pair.
  if (std::filesystem::exists(dir / "vm_key", ec)) {
    if (auto pub = read_file(dir / "vm_key.pub"); pub && pub->size() > 11 && pub->starts_with("ssh-ed25519 "))
      return std::string(trim_space(*pub));
  }
  return make_vm_key();
}

}  // namespace velto
