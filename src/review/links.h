#pragma once
// The inbox and links views, the links refresh with what is new since the last one, the
// receiver check of the thread commands, and the page's link commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/review/engine.h"

namespace fb {

// Stores the server's links reply as the cache's `links` and emits "links" with what is new
// against the links stored before.
std::expected<json, FbError> refresh_links(const FbCtx& ctx);
// {link_id, name} of each pending request, or extension ask, not in the previous links.
std::vector<json> new_requests(const json& previous, const json& links);
std::vector<json> new_extend_asks(const json& previous, const json& links);
// "not_receiver" (409) for a thread the cache holds with a direction other than "in".
std::expected<void, FbError> guard_receiver(std::int64_t thread_id);

// One POST of the exchange's API with the command's client ("fb_off" while switched off).
std::expected<json, FbError> post(const api::Endpoint& endpoint, std::int64_t id,
                                  std::optional<json> body);

// The page's commands; a failure rejects with the error's JSON form.
std::expected<json, json> fb_inbox();
std::expected<json, json> fb_links();
std::expected<json, json> fb_link_request(std::string code, bool share_email,
                                          std::optional<std::string> email);
std::expected<json, json> fb_link_preapprove(std::string code, std::optional<std::string> label,
                                             std::optional<std::string> until);
std::expected<json, json> fb_link_decide(std::int64_t link_id, bool allow,
                                         std::optional<std::string> until,
                                         std::optional<std::string> label);
std::expected<json, json> fb_link_until(std::int64_t link_id, std::optional<std::string> until,
                                        std::optional<std::string> label);
std::expected<json, json> fb_link_ask_extend(std::int64_t link_id);
std::expected<json, json> fb_link_alias(std::int64_t link_id, std::optional<std::string> alias);
std::expected<json, json> fb_link_remove(std::int64_t link_id);

}  // namespace fb
