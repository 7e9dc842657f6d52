#pragma once
// The store's SHA-256 as the running digest of a download (dl::fetch sits below the store).

#include <memory>

#include "src/net/dl.h"

namespace sha256 {

std::unique_ptr<dl::Hasher> download_hasher();

}  // namespace sha256
