#include "ws/dispatch.hpp"

#include <algorithm>
#include <optional>

#include "core/state.hpp"
#include "inference/memory_budget.hpp"
#include "util/log.hpp"

namespace orvanta::ws {

namespace {
constexpr std::string_view kLog = "ws";

// What the memory budget holds while one frame is read (kFrameParseHeldAlways).
class ParseHold {
 public:
  explicit ParseHold(const core::AppHandle& app)
      : hold_(inference::MemoryBudget::hold_now(core::app_local(app.state->memory_budget), 0)) {}
  bool to(std::uint64_t total) {
    if (total <= hold_.bytes()) return true;
    if (total <= kFrameParseHeldAlways) {
      hold_.resize(total);
      return true;
    }
    return hold_.try_grow_to(total);
  }

 private:
  inference::BudgetHold hold_;
};

// A frame whose tree was refused but that is JSON: its members of the keys the routes of refused
// frames ask for, read without a tree, go to the route of its type.
void refuse_unread(const core::AppHandle& app, std::string_view text, const json::ParseFailure& why) {
  const std::shared_ptr<const Routes> table = routes(app);
  auto members = json::skim_members(text, table->unread_keys(), kUnreadMemberBytes);
  if (!members.ok()) {
    log::debug(kLog, "WS frame refused ({}) and not JSON, ignored", why.error.text);
    return;
  }
  const json::SkimmedMember* type_member = members.value().find("type");
  const std::string type = type_member && type_member->is_string ? type_member->head : std::string();
  const Routes::UnreadRoute* route = table->find_unread(type);
  if (!route) {
    log::warn(kLog, "WS frame refused, not read: type={} bytes={} ({})", type, text.size(), why.error.text);
    return;
  }
  route->fn(app, members.value(), why);
}

// The frame's tree, read within its bounds, the memory budget holding what the read takes while
// it runs; the failure of one that does not read.
Result<json::Value, json::ParseFailure> read_tree(const core::AppHandle& app, std::string_view text) {
  ParseHold hold(app);
  json::ParseLimits limits;
  limits.max_tree_bytes = frame_tree_bound(text.size());
  limits.hold = [&](std::size_t total) { return hold.to(total); };
  return json::parse_refusable(text, limits);
}

// The frame's tree; none for text that is not JSON and for a frame that is JSON but refused,
// which goes to refuse_unread once the parse holds nothing of the budget.
std::optional<json::Value> read_frame(const core::AppHandle& app, std::string_view text) {
  auto v = read_tree(app, text);
  if (v.ok()) return std::move(v).value();
  if (v.error().refused()) refuse_unread(app, text, v.error());
  return std::nullopt;
}

}  // namespace

std::size_t frame_tree_bound(std::size_t frame_bytes) {
  return std::min(kMaxFrameTreeBytes, json::default_tree_budget(frame_bytes));
}

void Routes::add_sync(std::string type, SyncFn fn) { routes_[std::move(type)] = Route{std::move(fn), {}}; }
void Routes::add_async(std::string type, AsyncFn fn) { routes_[std::move(type)] = Route{{}, std::move(fn)}; }
void Routes::on_connected(ConnectedFn fn) { connected_ = std::move(fn); }
void Routes::on_unread(std::string type, std::vector<std::string> keys, UnreadFn fn) {
  unread_[std::move(type)] = UnreadRoute{std::move(keys), std::move(fn)};
}

const Routes::UnreadRoute* Routes::find_unread(std::string_view type) const {
  auto it = unread_.find(type);
  return it == unread_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> Routes::unread_keys() const {
  std::vector<std::string_view> keys{"type"};
  for (const auto& [type, route] : unread_)
    for (const auto& k : route.keys)
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  return keys;
}

const Routes::Route* Routes::find(std::string_view type) const {
  auto it = routes_.find(type);
  return it == routes_.end() ? nullptr : &it->second;
}

void set_routes(core::AppState& state, Routes r) { state.ws_routes.set(std::make_shared<const Routes>(std::move(r))); }

std::shared_ptr<const Routes> routes(const core::AppHandle& app) {
  if (auto installed = app.state->ws_routes.get()) return installed;
  static const auto none = std::make_shared<const Routes>();
  return none;
}

std::string frame_type(const json::Value& frame) { return json::string_member(frame, "type", ""); }

std::string compact(const json::Value& frame, std::size_t max_bytes) { return json::compact_text(frame, max_bytes); }

util::Task<void> dispatch(core::AppHandle app, json::Value frame) {
  std::string type = frame_type(frame);
  log::debug(kLog, "WS dispatch type={}", type);
  if (type == "error") {
    log::warn(kLog, "WS ERROR from server: {}", compact(frame));
    co_return;
  }
  const std::shared_ptr<const Routes> table = routes(app);
  const Routes::Route* route = table->find(type);
  if (!route) {
    log::debug(kLog, "Unknown WS message type: {}", type);
  } else if (route->sync) {
    route->sync(app, frame);
  } else if (route->async) {
    auto op = route->async(app, std::move(frame));
    co_await std::move(op);
  }
}

util::Task<void> dispatch_text(core::AppHandle app, std::string text) {
  std::optional<json::Value> frame = read_frame(app, text);
  if (!frame) co_return;
  auto op = dispatch(app, std::move(*frame));
  co_await std::move(op);
}

}  // namespace orvanta::ws
