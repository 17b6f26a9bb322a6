// The update endpoint's answer: the release record and what it offers this build; the trusted
// comment of a signature; and what a package's own bytes say it is. Properties: a release a
// comment names is a valid version and a known kind, and the comment is exactly
// "orvanta <version> <kind>"; the control fields read from a package or a control file are one
// line each, without blanks around them, and read back the same from a control file of their
// own; a package read as Debian's starts with an ar archive's magic and its debian-binary member;
// a program file starts with the ELF magic and a whole ELF header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/update_format.hpp"
#include "shell/updater.hpp"

namespace {

using namespace orvanta::shell::updater;

bool one_trimmed_line(const std::string& s) {
  return !s.empty() && s.find('\n') == std::string::npos && s.front() != ' ' && s.front() != '\t' &&
         s.back() != ' ' && s.back() != '\t';
}

void check_control(const DebControl& c) {
  if (!one_trimmed_line(c.package) || !one_trimmed_line(c.version)) __builtin_trap();
  auto again = parse_deb_control("Package: " + c.package + "\nVersion: " + c.version + "\n");
  if (!again.ok() || again.value().package != c.package || again.value().version != c.version) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto rel = parse_release(body);
  if (rel.ok()) (void)resolve_update(rel.value(), build_placeholders());
  (void)is_newer_version("0.4.9", body);
  (void)fill_endpoint(body, build_placeholders());
  if (auto r = signed_release(body)) {
    auto same = is_newer_version(r->version, r->version);
    if (!same.ok() || same.value() || body != release_comment(r->version, r->kind)) __builtin_trap();
    if (r->kind != kBinBundle && r->kind != kDebBundle) __builtin_trap();
  }
  if (auto c = parse_deb_control(body); c.ok()) check_control(c.value());
  if (auto c = read_deb_control_bytes(body); c.ok()) {
    check_control(c.value());
    // The magic, then the first member's name padded with blanks or ended by GNU ar's "/".
    if (body.substr(0, 21) != "!<arch>\ndebian-binary" || (body[21] != ' ' && body[21] != '/')) __builtin_trap();
  }
  if (!program_file_fault(body.substr(0, 64)) && (size < 64 || body.substr(0, 4) != "\x7f" "ELF")) __builtin_trap();
  return 0;
}
