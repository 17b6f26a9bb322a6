#include "app/error.hpp"

#include "util/json.hpp"

namespace orvanta::app {

std::string AppError::to_json() const {
  json::json j = json::json::object();
  j["message"] = message;
  return json::dump(j);
}

}  // namespace orvanta::app
