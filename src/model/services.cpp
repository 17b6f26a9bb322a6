#include "model/services.hpp"

#include "inference/gguf.hpp"
#include "node/messages.hpp"

namespace orvanta::model {

Services default_services() {
  Services s;
  s.read_arch = [](const std::filesystem::path& p) { return inference::gguf::parse_arch(p); };
  s.machine_id = node::get_machine_id;
  return s;
}

}  // namespace orvanta::model
