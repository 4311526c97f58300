// The keys of one host-link run and the texts made from them: the link's Ed25519
// key pairs, the identity file a VM program logs in with, the host-key line its
// known_hosts holds, and the SSH client configuration of the two host aliases.
//
// A LinkKey owns one libssh key; it is moved, never copied, and may be read from
// any thread once made (libssh only reads a finished key). Texts that hold a
// private key live in SecretText, which wipes its memory when it goes away.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velto {

struct LinkKeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using LinkKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, LinkKeyDeleter>;

// A text that is overwritten with zeros before its memory is released.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
  std::string_view view() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

// A new Ed25519 key pair from the system's secure random source, without comment.
Result<LinkKey> generate_link_key();

// The private key in OpenSSH private-key format, unencrypted.
Result<SecretText> link_identity_text(const LinkKey& key);

// "ssh-ed25519 <Base64 key blob>" of the public half.
Result<std::string> link_host_key_text(const LinkKey& key);

// The public half alone: what the host-exec server compares offered keys with.
Result<LinkKey> link_public_key(const LinkKey& key);

// The SSH client configuration of the aliases "host" and "host-script" for a
// reverse forward on `port`, with its files in `folder` (the VM's ~/.velto/host).
std::string link_ssh_config(std::uint16_t port, std::string_view folder = "~/.velto/host");

}  // namespace velto
