#pragma once
// The saved login: the three session tokens in AppState and their mirror "auth.json" in the
// application data directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "core/state.hpp"
#include "util/result.hpp"

namespace orvanta::auth {

// What "auth.json" holds; `jwt` is the access token.
struct AuthData {
  std::optional<std::string> jwt;
  std::optional<std::string> node_token;
  std::optional<std::string> refresh_token;
  bool operator==(const AuthData&) const = default;
};

// The written form: the three keys in order, pretty with two spaces, no final line break.
std::string auth_file_text(const AuthData& d);
// The read form: one object; each key optional (null = absent), a present value must be a
// string, other keys ignored, a repeated key or anything malformed fails.
Result<AuthData> parse_auth_file(std::string_view text);

// app_data_dir()/"auth.json", or the reason the directory cannot be resolved.
Result<std::filesystem::path> auth_file_path(const core::AppHandle& app);

// Writes "auth.json" from the record (owner-only, atomically). Failures are ignored. Nothing is
// written while the data folder is refused (core::data_folder_refusal): the login lasts for the
// run.
void save_auth(const core::AppHandle& app, const AuthData& data);
// Loads the saved session into the token slots (start-up). Only a file util::read_private_file
// reads (this user's, in a folder nobody else can change); a refused one is logged and the user
// is not logged in.
void restore_auth(const core::AppHandle& app);
// Writes "auth.json" from the current slots, one moment's values of all three.
void persist_state(const core::AppHandle& app);
// Clears the three tokens and the file (three nulls). No event, no platform call.
void logout(const core::AppHandle& app);
bool is_logged_in(core::AppState& state);
// The session is over: clears the tokens and the file, then emits "auth-expired" (null).
void clear_auth_and_emit_expired(const core::AppHandle& app);

}  // namespace orvanta::auth
