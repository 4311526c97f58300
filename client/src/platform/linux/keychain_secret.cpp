// The credential store on Linux: the Secret Service (gnome-keyring and the like)
// through libsecret. An item is a password in the default collection with the two
// attributes "service" and "account"; lookups match on those attributes alone, so
// items written by other tools with the same attributes are found too.
#include <libsecret/secret.h>

#include <mutex>

#include "platform/keychain.hpp"

namespace velto {

namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "velto.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> find(std::string_view service, std::string_view account) override {
    std::string svc(service), acct(account);
    std::lock_guard lock(mu_);
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &err, "service", svc.c_str(),
                                                            "account", acct.c_str(), nullptr);
    if (err) g_error_free(err);
    if (!value) return std::nullopt;
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::string out(data, len);
    secret_value_unref(value);
    return out;
  }

  Status save(std::string_view service, std::string_view account, std::string_view secret) override {
    if (service.empty() || account.empty()) return fail("凭据库不接受空的条目名");
    std::string svc(service), acct(account);
    std::string label = svc + ": " + acct;
    std::lock_guard lock(mu_);
    SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), "text/plain");
    GError* err = nullptr;
    gboolean ok =
        secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                          &err, "service", svc.c_str(), "account", acct.c_str(), nullptr);
    secret_value_unref(value);
    if (ok) return {};
    std::string text = err ? err->message : "unknown Secret Service failure";
    if (err) g_error_free(err);
    return fail(std::move(text), ErrorKind::Io);
  }

  bool remove(std::string_view service, std::string_view account) override {
    std::string svc(service), acct(account);
    std::lock_guard lock(mu_);
    GError* err = nullptr;
    secret_password_clear_sync(credential_schema(), nullptr, &err, "service", svc.c_str(), "account", acct.c_str(),
                               nullptr);
    if (!err) return true;
    g_error_free(err);
    return false;
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Keychain> platform_keychain() { return std::make_unique<SecretServiceKeychain>(); }

}  // namespace velto
