#include "src/upload.h"

namespace upload {

std::string upload_channel(shell::CallRequest& request) {
  return request.payload.is_bytes() ? "raw" : "json";
}

}  // namespace upload
