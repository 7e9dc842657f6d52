#pragma once
// The page's upload channel.

#include <string>

#include "shell/ipc.h"

namespace upload {

// "raw" when the call carried a byte body, "json" otherwise: the page picks its upload road.
std::string upload_channel(shell::CallRequest& request);

}  // namespace upload
