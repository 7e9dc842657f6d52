/*
 * Builds one compile-time table that ties the command names used by the page to the C++ functions
 * behind them. A row gives the function's address as a template argument, then what the function
 * is to be supplied with: handles such as app_handle and responder, shared objects through state,
 * and named, typed fields through key. The handlers live in the included headers, so this table
 * holds no logic, and a handler that is renamed or removed stops the build here.
 */
#pragma once
// The AI wing's page commands: the model catalogue's status, install and removal, the engine
// tools' status and install, the chat with a model server and its probe, the program's own local
// model server, the graphics card's description, the maker's AI service, the MCP servers' tools,
// and local image generation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "src/ai/agg.h"
#include "src/ai/agg_media.h"
#include "src/ai/gen.h"
#include "src/ai/gpu.h"
#include "src/ai/llama.h"
#include "src/ai/llm.h"
#include "src/ai/mcp.h"
#include "src/ai/models.h"
#include "src/ai/tools.h"
#include "src/core/abort.h"
#include "src/core/dispatch.h"
#include "src/core/jobs.h"

namespace lib::rows {

// to_array takes the length from the list, so adding a row needs no count. The string at the end
// of a row is the command's name and matches the function's, except for "gpu_info", which runs
// gpu_info_command. The compiler does not compare these strings or the key names with the page, so
// both sides must change together. std::optional marks fields typed as possibly absent: "exe" is
// optional for llama_start but a plain S for llama_plan. llm_chat, agg_generate and gen_image take
// a responder together with Aborts and Jobs.
inline constexpr auto AI = std::to_array<Row>({
    blocking_row<&models::models_status>("models_status"),
    blocking_row<&models::model_remove, key<S, "id">>("model_remove"),
    blocking_row<&models::model_install, app_handle, state<Aborts>, key<S, "id">,
                 key<std::optional<S>, "token">>("model_install"),
    blocking_row<&tools::tools_status>("tools_status"),
    blocking_row<&tools::tool_install, app_handle, state<Aborts>, key<S, "id">>("tool_install"),
    blocking_row<&llm::llm_chat, responder, app_handle, state<Aborts>, state<Jobs>,
                 key<llm::LlmReq, "req">>("llm_chat"),
    blocking_row<&llm::llm_probe, key<S, "baseUrl">>("llm_probe"),
    // The local model server.
    blocking_row<&llama::llama_start, app_handle, state<LlamaState>, key<std::optional<S>, "exe">,
                 key<S, "modelId">, key<S, "file">, key<std::optional<std::uint16_t>, "port">>(
        "llama_start"),
    blocking_row<&llama::llama_stop, state<LlamaState>>("llama_stop"),
    blocking_row<&llama::llama_status, state<LlamaState>>("llama_status"),
    blocking_row<&llama::llama_plan, app_handle, state<LlamaState>, key<S, "exe">,
                 key<S, "modelId">, key<S, "file">, key<std::optional<std::uint16_t>, "port">>(
        "llama_plan"),
    blocking_row<&llama::llama_check_path, key<S, "path">>("llama_check_path"),
    sync_row<&llama::llama_set_path, state<LlamaState>, key<std::optional<S>, "path">,
             key<std::optional<std::uint64_t>, "idleMin">,
             key<std::optional<std::uint32_t>, "ctx">>("llama_set_path"),
    sync_row<&llm::llm_weights_path, app_handle, key<S, "modelId">, key<S, "file">>(
        "llm_weights_path"),
    blocking_row<&llm::gpu_info_command>("gpu_info"),
    blocking_row<&agg::agg_generate, responder, app_handle, state<Aborts>, state<Jobs>,
                 key<agg::AggReq, "req">>("agg_generate"),
    blocking_row<&mcp::mcp_probe, key<S, "baseUrl">>("mcp_probe"),
    blocking_row<&mcp::mcp_call, key<S, "baseUrl">, key<S, "name">, key<jsonx::json, "args">>(
        "mcp_call"),
    blocking_row<&agg::agg_model_stats>("agg_model_stats"),
    blocking_row<&agg::agg_capabilities>("agg_capabilities"),
    blocking_row<&agg::agg_price, key<agg::PriceReq, "req">>("agg_price"),
    blocking_row<&agg::agg_audio, app_handle, key<agg::AudioReq, "req">>("agg_audio"),
    blocking_row<&agg::agg_audio_price, key<agg::AudioPriceReq, "req">>("agg_audio_price"),
    blocking_row<&agg::agg_video_start, key<agg::VideoReq, "req">>("agg_video_start"),
    blocking_row<&agg::agg_video_status, key<S, "jobId">>("agg_video_status"),
    blocking_row<&agg::agg_video_fetch, app_handle, key<S, "jobId">>("agg_video_fetch"),
    blocking_row<&agg::agg_video_price, key<agg::VideoPriceReq, "req">>("agg_video_price"),
    // Local image generation.
    blocking_row<&gen::gen_image, responder, app_handle, state<Aborts>, state<Jobs>,
                 key<gen::GenReq, "req">>("gen_image"),
    sync_row<&gen::log_gen_result, key<S, "key">, key<S, "name">, key<std::uint64_t, "size">>(
        "log_gen_result"),
});

}  // namespace lib::rows
