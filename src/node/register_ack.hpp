#pragma once
// The platform's answers on the link: the registration acknowledgement (going online), eviction
// notices and model probe acknowledgements.
#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace orvanta::node {

// Acts on an answer to "register" only while the registration it answers stands
// (node/registration.hpp). An accepted one stores the node id and starts the heartbeat, the
// post-registration task and, on a task of its own, the replay of the loaded instances with
// their health checks, so that the link reads on meanwhile.
util::Task<void> handle_register_ack(core::AppHandle app, json::Value frame);
void handle_node_evicted(const core::AppHandle& app, const json::Value& frame);
void handle_model_probe_ack(const core::AppHandle& app, const json::Value& frame);
// GET http://127.0.0.1:{port}/health ("/healthz" for rapidocr_onnx), 2 s; healthy on 2xx.
util::Task<bool> engine_health_ok(engine::InstancePtr inst);

}  // namespace orvanta::node
