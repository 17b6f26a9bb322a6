/*
 * Keeps the replaceable parts of the engine runtime for each application. A record is completed
 * with defaults before it is stored, so a caller of hooks() can call its members without testing
 * them. The stored record is const and shared: a caller goes on using the one it fetched even when
 * another is set meanwhile.
 */
#include "engine/hooks.hpp"

#include "core/state.hpp"
#include "engine/llama.hpp"

namespace orvanta::engine {

namespace {

// Rewraps the engine as its base: a Result of a LlamaEngine pointer is another type than the
// Result the hook returns.
Result<std::shared_ptr<DecisionExecutor>> own_llama_surt(const core::AppHandle& app, std::uint16_t port,
                                                         SharedProcess process, const std::string& head,
                                                         const std::string& tokenizer) {
  auto e = LlamaEngine::new_with_decision(app, port, std::move(process), head, tokenizer);
  if (!e.ok()) return make_err(std::move(e).error());
  return std::shared_ptr<DecisionExecutor>(std::move(e).value());
}

Result<std::shared_ptr<DecisionExecutor>> own_llama_pellan(const core::AppHandle& app, std::uint16_t port,
                                                           SharedProcess process, const std::string& readout,
                                                           const std::string& manifest, const std::string& calibration,
                                                           const std::string& tokenizer) {
  auto e = LlamaEngine::new_with_pellan(app, port, std::move(process), readout, manifest, calibration, tokenizer);
  if (!e.ok()) return make_err(std::move(e).error());
  return std::shared_ptr<DecisionExecutor>(std::move(e).value());
}

// Tests each member by itself, so a record that sets only llama_surt keeps the runtime's own
// pellan constructor and disk reader.
Hooks with_defaults(Hooks h) {
  if (!h.llama_surt) h.llama_surt = own_llama_surt;
  if (!h.llama_pellan) h.llama_pellan = own_llama_pellan;
  if (!h.private_free_bytes) h.private_free_bytes = util::free_bytes;
  return h;
}

}  // namespace

void set_hooks(core::AppState& state, Hooks h) {
  state.engine_hooks.set(std::make_shared<const Hooks>(with_defaults(std::move(h))));
}

std::shared_ptr<const Hooks> hooks(const core::AppHandle& app) {
  static const std::shared_ptr<const Hooks> defaults = std::make_shared<const Hooks>(with_defaults({}));
  // An application without state, or one where no record was set, shares the one static default
  // record.
  std::shared_ptr<const Hooks> h = app.state ? app.state->engine_hooks.get() : nullptr;
  return h ? h : defaults;
}

}  // namespace orvanta::engine
