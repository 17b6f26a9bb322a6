#include "core/state.hpp"

namespace orvanta::core {

std::string_view LlamaStatus::text() const {
  switch (kind) {
    case Kind::Stopped: return "stopped";
    case Kind::Starting: return "starting";
    case Kind::Ready: return "ready";
    case Kind::Error: return "error";
  }
  return "stopped";
}

std::string_view to_string(WsStatus s) {
  switch (s) {
    case WsStatus::Disconnected: return "disconnected";
    case WsStatus::Connecting: return "connecting";
    case WsStatus::Connected: return "connected";
  }
  return "disconnected";
}

}  // namespace orvanta::core
