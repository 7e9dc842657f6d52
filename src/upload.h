#pragma once
// The page's upload channel and the content digest of files.

#include <expected>
#include <filesystem>
#include <string>

#include "shell/ipc.h"

namespace upload {

// "raw" when the call carried a byte body, "json" otherwise: the page picks its upload road.
std::string upload_channel(shell::CallRequest& request);

// media::hash_name of the file's content, streamed through one 1 MiB buffer; errors are the
// system's error text.
std::expected<std::string, std::string> content_hash(const std::filesystem::path& path);

}  // namespace upload
