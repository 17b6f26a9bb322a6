#pragma once
// The messages the node sends to the platform on its own initiative, and the machine id.
// Every builder reads the shared state it needs, builds one JSON object (keys in byte order),
// and queues its compact text with ws::send. None waits, retries or keeps a copy.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/shell.hpp"
#include "util/json.hpp"

namespace orvanta::node {

inline constexpr std::string_view kClientVersion = "0.4.9";

// "register"; stores the machine id it computes. Withheld while the node withdraws its
// registration (node/registration.hpp).
void send_register(const core::AppHandle& app);
// The heartbeat object (no metrics); queues nothing.
json::json heartbeat_payload(const core::AppHandle& app, std::int64_t node_id, std::uint32_t max_concurrency);
// Immediate heartbeat without metrics; nothing without a node id.
void send_heartbeat(const core::AppHandle& app);
// Withdraws the registration (an acknowledgement of an earlier register changes nothing from
// now on); then "deregister" and the node id cleared, when the node has an id.
void send_deregister(const core::AppHandle& app);
void send_error_report(const core::AppHandle& app, const std::string& error_type, const std::string& message);
void send_model_status(const core::AppHandle& app, const std::string& model_id, const std::string& status);
// Sent with or without a node id ("nodeId": null).
void send_client_report(const core::AppHandle& app, const std::string& kind, json::json payload);
// "/etc/machine-id", "/var/lib/dbus/machine-id", then "machine_id" in the data directory;
// otherwise a new id, stored in that file. One id for the whole run: the first look-up's, held in
// the node's AppLocal. While the data folder is refused it is neither read nor written there.
std::string get_machine_id(const core::AppHandle& app);
// The same from the given system files (exposed for tests).
std::string run_machine_id(const core::AppHandle& app, const std::filesystem::path& system_file,
                           const std::filesystem::path& dbus_file);

// The register object itself (what send_register queues), for callers that need the text.
json::json register_payload(const core::AppHandle& app);

// The machine id from the given sources (exposed for tests): the system files in order, then
// data_dir/"machine_id" when util::read_private_file reads it (one that it refuses is logged with
// why); generates and stores one there, in place of a refused one, when none yields a value.
std::string machine_id_from(const std::filesystem::path& system_file, const std::filesystem::path& dbus_file,
                            const std::optional<std::filesystem::path>& data_dir);

// Total physical memory in bytes (0 when it cannot be read).
std::uint64_t total_memory_bytes();

}  // namespace orvanta::node
