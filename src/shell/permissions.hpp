#pragma once
// What the page may call. Every command of the application's table may be called from window
// "main"; of the shell's own services only the operations of the shell's table (operations.hpp).
// Shell operations are named "plugin:<service>|<operation>".
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvanta::shell {

inline constexpr std::string_view kShellOpPrefix = "plugin:";

bool is_shell_operation(std::string_view command);

// Ok when the window may call the command; otherwise the refusal text sent to the page.
// Application commands are not checked by name here: the command table answers unknown names.
Status<std::string> check_permission(std::string_view window_label, std::string_view command);

// The opener's scope: "mailto:", "tel:", "http://" and "https://" URLs (scheme in any case; a
// web address with a host), nothing else, and each one word of valid UTF-8: no control
// character (C0, DEL, C1) and no white space anywhere. A "mailto:" or "tel:" address is only
// its addresses or number (ASCII letters and digits, and ". - _ + @ ," for mail, "+ - . ( )"
// for a number): no query, fragment or escape, so no "?attach=" reaches the mail program.
// Ok, or the refusal text.
Status<std::string> check_opener_url(std::string_view url);

}  // namespace orvanta::shell
