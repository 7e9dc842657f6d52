#pragma once
// The AI wing's page commands: the model catalogue's status, install and removal, the engine
// tools' status and install, the chat with a model server and its probe, and the maker's AI
// service.

#include <array>
#include <optional>
#include <string>

#include "src/ai/agg.h"
#include "src/ai/agg_media.h"
#include "src/ai/llm.h"
#include "src/ai/models.h"
#include "src/ai/tools.h"
#include "src/core/abort.h"
#include "src/core/dispatch.h"
#include "src/core/jobs.h"

namespace lib::rows {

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
    blocking_row<&agg::agg_generate, responder, app_handle, state<Aborts>, state<Jobs>,
                 key<agg::AggReq, "req">>("agg_generate"),
    blocking_row<&agg::agg_model_stats>("agg_model_stats"),
    blocking_row<&agg::agg_capabilities>("agg_capabilities"),
    blocking_row<&agg::agg_price, key<agg::PriceReq, "req">>("agg_price"),
    blocking_row<&agg::agg_audio, app_handle, key<agg::AudioReq, "req">>("agg_audio"),
    blocking_row<&agg::agg_audio_price, key<agg::AudioPriceReq, "req">>("agg_audio_price"),
    blocking_row<&agg::agg_video_start, key<agg::VideoReq, "req">>("agg_video_start"),
    blocking_row<&agg::agg_video_status, key<S, "jobId">>("agg_video_status"),
    blocking_row<&agg::agg_video_fetch, app_handle, key<S, "jobId">>("agg_video_fetch"),
    blocking_row<&agg::agg_video_price, key<agg::VideoPriceReq, "req">>("agg_video_price"),
});

}  // namespace lib::rows
