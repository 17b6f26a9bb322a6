#pragma once
// A path as the window shows it to a person.
#include <filesystem>
#include <string>

namespace orvanta::util {

// util::path_text with each character that would make the line read otherwise than it is written
// as \u{…}: control characters (C0, DEL, C1) and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069), so that a name holding U+202E cannot show its end
// backwards.
std::string shown_path(const std::filesystem::path& p);
// Whether shown_path shows the path as it is, with nothing written as \u{…}.
bool shown_as_is(const std::filesystem::path& p);

}  // namespace orvanta::util
