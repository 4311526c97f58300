/*
 * Makes the Ed25519 pairs of a link run and derives the texts and public-only keys that its two
 * ends use. A generated pair goes through a libssh export, whose result is given to an owner or
 * copied and freed here. A failed call comes back as a Result that names it. Private text is
 * carried in SecretText, which also wipes what a move leaves behind.
 */
#include "hostlink/hostexec/link_key.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

namespace velto {

namespace {

// libssh's error texts for keys are not kept on the key; a failed call is all it says.
Error key_error(std::string_view what) { return Error("密钥操作失败：" + std::string(what)); }

}  // namespace

// A short string is moved by copying its inline characters, so the source would still hold them.
SecretText::SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    // The old secret goes first, as the move may release its buffer unwiped.
    wipe();
    text_ = std::move(o.text_);
    o.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() {
  // The whole capacity: a shorter text may have replaced a longer one in place.
  text_.resize(text_.capacity());
  // A plain memset could be optimised away here, since the bytes are not read again.
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

Result<LinkKey> generate_link_key() {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || !key) return fail(key_error("ssh_pki_generate"));
  return LinkKey(key);
}

Result<SecretText> link_identity_text(const LinkKey& key) {
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64)
    return fail(key_error("ssh_pki_export_privkey_base64"));
  SecretText text{std::string(b64)};
  // Freeing alone would leave libssh's copy of the private key in the heap.
  OPENSSL_cleanse(b64, std::char_traits<char>::length(b64));
  ssh_string_free_char(b64);
  return text;
}

Result<std::string> link_host_key_text(const LinkKey& key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || !b64)
    return fail(key_error("ssh_pki_export_pubkey_base64"));
  // The export yields only the Base64 blob, so the type name is put in front.
  std::string text = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + b64;
  ssh_string_free_char(b64);
  return text;
}

Result<LinkKey> link_public_key(const LinkKey& key) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key.get(), &pub) != SSH_OK || !pub)
    return fail(key_error("ssh_pki_export_privkey_to_pubkey"));
  return LinkKey(pub);
}

// ssh keeps the first value found for an option, and host-script matches both Host blocks, so its
// RemoteCommand adds to the shared settings. A silent link is given up after about 3 × 10 = 30
// seconds.
std::string link_ssh_config(std::uint16_t port, std::string_view folder) {
  const std::string d(folder);
  return "# VELTO 本机执行（客户端生成，关闭时删除）\n"
         "Host host-script\n"
         "  RemoteCommand velto-script\n"
         "  RequestTTY no\n"
         "Host host host-script\n"
         "  HostName 127.0.0.1\n"
         "  Port " +
         std::to_string(port) +
         "\n"
         "  User host\n"
         "IdentityFile " +
         d +
         "/identity\n"
         "  UserKnownHostsFile " +
         d +
         "/known_hosts\n"
         "  IdentitiesOnly yes\n"
         "  BatchMode yes\n"
         "  StrictHostKeyChecking yes\n"
         "SendEnv VELTO_HOST_CWD\n"
         "  ServerAliveInterval 10\n"
         "  ServerAliveCountMax 3\n"
         "  ForwardAgent no\n"
         "  ClearAllForwardings yes\n"
         "  LogLevel ERROR\n"
         "ControlMaster auto\n"
         "  ControlPath " +
         d +
         "/mux-%C\n"
         "  ControlPersist 600\n";
}

}  // namespace velto
