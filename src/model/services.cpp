#include "model/services.hpp"

#include "util/fs.hpp"
#include "util/text.hpp"

namespace orvanta::model {

namespace {

// The system's machine id: the first non-empty of the two usual files, trimmed.
std::string system_machine_id(const core::AppHandle&) {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto r = util::read_file(p);
    if (!r.ok()) continue;
    std::string s(util::trim(r.value()));
    if (!s.empty()) return s;
  }
  return {};
}

}  // namespace

Services default_services() {
  Services s;
  // The GGUF header reader of the inference layer belongs here:
  //   s.read_arch = [](const std::filesystem::path& p) { return inference::parse_arch(p); };
  s.machine_id = system_machine_id;
  return s;
}

}  // namespace orvanta::model
