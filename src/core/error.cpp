/*
 * Serialises an error for the page, leaving its kind out.
 */
#include "core/error.hpp"

#include "util/json.hpp"

namespace orvanta::core {

std::string AppError::to_json() const {
  json::json j = json::json::object();
  j["message"] = message;
  return json::dump(j);
}

}  // namespace orvanta::core
