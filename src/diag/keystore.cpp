#include "src/diag/keystore.h"

#include <sys/stat.h>

#include "src/core/fileio.h"
#include "src/diag/isolation.h"

namespace keystore {

namespace {

// The fallback file counts only when nobody else can read it.
std::string key_from_file() {
  auto dir = isolation::config_dir();
  if (!dir) return {};
  auto path = *dir / "account.key";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if ((st.st_mode & 077) != 0) return {};
  auto text = storage::read_if_readable(path);
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return *text;
}

}  // namespace

std::string account_key() { return key_from_file(); }

}  // namespace keystore
