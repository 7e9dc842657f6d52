// The secret-store module's one entry point.
#include <libsecret/secret.h>

#include "src/diag/secret_module.h"

namespace {

// Matched by attributes only, so an item stored with secret-tool counts.
const SecretSchema kSchema = {"com.mavrel.quorbapp.AccountKey",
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

std::optional<std::string> lookup() {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(&kSchema, nullptr, &error, "service", secret_module::SERVICE,
                                  "kind", secret_module::KIND, nullptr);
  // The error text is not kept: nothing about the store goes to a log from here.
  if (error) g_error_free(error);
  if (!secret) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

const secret_module::Api kApi{&lookup};

}  // namespace

extern "C" __attribute__((visibility("default"))) const secret_module::Api* vorn_secret_api() {
  return &kApi;
}
