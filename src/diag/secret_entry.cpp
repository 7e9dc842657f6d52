// The secret-store module's one entry point.
#include <libsecret/secret.h>

#include "src/diag/secret_module.h"

namespace {

// Matched by attributes only, so an item stored with secret-tool counts.
const SecretSchema kSchema = {"com.mavrel.quorbapp.Secret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Items addressed by service and account, the generic-password form.
const SecretSchema kAccountSchema = {"com.mavrel.quorbapp.Account",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

std::optional<std::string> lookup(const char* kind) {
  GError* error = nullptr;
  // The attributes are a variadic list of name and value pairs, so the closing nullptr is what
  // ends it. A null result means either no matching item or a failed call; lookup() reports both
  // as none.
  gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &error, "service",
                                              secret_module::SERVICE, "kind", kind, nullptr);
  // The error text is not kept: nothing about the store goes to a log from here.
  if (error) g_error_free(error);
  if (!secret) return std::nullopt;
  // The text must be copied before secret_password_free(), which wipes the buffer and releases it.
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

bool store(const char* kind, const char* label, const std::string& secret) {
  GError* error = nullptr;
  // The service and kind pairs must match those in lookup() and clear(), or the item would not be
  // found again. libsecret replaces an item that has the same attributes, so storing twice leaves
  // one. The label is only for display and takes no part in matching.
  const gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label,
                                                 secret.c_str(), nullptr, &error, "service",
                                                 secret_module::SERVICE, "kind", kind, nullptr);
  if (error) g_error_free(error);
  return ok;
}

bool clear(const char* kind) {
  GError* error = nullptr;
  // The returned flag is dropped on purpose: it is false both when nothing matched and when the
  // call failed, and only the error tells these apart.
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", secret_module::SERVICE, "kind",
                             kind, nullptr);
  // No such item is no error: only a store that did not answer is.
  const bool ok = error == nullptr;
  if (error) g_error_free(error);
  return ok;
}

// Unlike clear(), this gives false when nothing matched, so purge_legacy_keys_on_start() can name
// just the providers whose key was really deleted.
bool delete_account(const char* account) {
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(&kAccountSchema, nullptr, &error, "service",
                                 secret_module::SERVICE, "account", account, nullptr);
  if (error) g_error_free(error);
  return removed && !error;
}

// The entries are matched to the members of Api by position. clear and delete_account have the
// same type, so swapping them would still compile and would delete by the wrong attribute.
const secret_module::Api kApi{&lookup, &store, &clear, &delete_account};

}  // namespace

// C linkage keeps the symbol name unmangled, so it can be found under the text "vorn_secret_api"
// that the key store passes to the loader; the default visibility keeps it exported even in a
// build that hides symbols. The table is static, so the caller must not free it.
extern "C" __attribute__((visibility("default"))) const secret_module::Api* vorn_secret_api() {
  return &kApi;
}
