/*
 * Decides whether a downloaded engine archive may be installed, by checking its minisign signature
 * against one configured key. The checks run from cheap to costly: key and signature are parsed
 * and their ids compared before the archive is read. The trusted comment is consulted last, since
 * its file name and build mean nothing until the signature over them holds. An empty key setting
 * turns the whole check off, while an unreadable one refuses every package.
 */
#include "engine_pkg/signature.hpp"

#include <charconv>
#include <mutex>
#include <system_error>

#include "util/log.hpp"
#include "util/minisign.hpp"
#include "util/text.hpp"

namespace orvanta::engine_pkg {

namespace {
constexpr std::string_view kLog = "engine_pkg";

// Guards g_test_key, which tests may replace while another thread asks for the key.
std::mutex g_key_mu;
std::optional<std::string> g_test_key;

namespace ms = util::minisign;

// The verifier's verdict in words the user reads; its own text goes to the log.
std::string refusal(std::string_view file_name, std::string_view why) {
  return fmt::format("引擎包签名校验失败，已拒绝安装 {}: {}", file_name, why);
}

}  // namespace

std::string engine_key_setting() {
  std::lock_guard g(g_key_mu);
  if (g_test_key) return *g_test_key;
  return kBuiltInEngineKey;
}

void set_engine_key_for_tests(std::optional<std::string> base64) {
  std::lock_guard g(g_key_mu);
  g_test_key = std::move(base64);
}

namespace {

// The value of the first of the comment's tab-separated fields that begins with `name`.
std::optional<std::string_view> comment_field(std::string_view trusted_comment, std::string_view name) {
  std::size_t pos = 0;
  // The <= still visits an empty last field. In "timestamp:1", tab, "file:a.zip", tab, "build:7"
  // the fields start at 0, 12 and 23; after the last one pos is 31, past the size of 30, and the
  // loop ends. The returned view points into the caller's comment.
  while (pos <= trusted_comment.size()) {
    std::size_t end = trusted_comment.find('\t', pos);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(pos, end - pos);
    if (util::starts_with(field, name)) return field.substr(name.size());
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
  const auto name = comment_field(trusted_comment, "file:");
  // A bare "file:" yields an empty name, not none.
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::optional<std::int64_t> signed_build_no(std::string_view trusted_comment) {
  const auto text = comment_field(trusted_comment, "build:");
  if (!text || text->empty()) return std::nullopt;
  std::int64_t n = 0;
  const char* end = text->data() + text->size();
  // from_chars takes no leading space or plus sign and stops at the first character that is no
  // digit, so "7a" leaves at short of end. A number too large for 64 bits sets ec.
  const auto [at, ec] = std::from_chars(text->data(), end, n);
  // Only the number's own form: "build:05" or "build:-0" names no build.
  if (ec != std::errc() || at != end || std::to_string(n) != *text) return std::nullopt;
  return n;
}

Status<> check_package_signature(const std::filesystem::path& archive, const EnginePackageFile& file,
                                 std::int64_t build_no, std::string_view key_setting) {
  if (key_setting.empty()) return {};
  auto key = ms::parse_public_key_base64(key_setting);
  if (!key.ok()) {
    log::warn(kLog, "engine packages cannot be verified: {}", key.error());
    return err_text("无法校验引擎包：程序内置的引擎包公钥无效，引擎包一律不安装");
  }
  // A blank signature counts as a missing one, so the user reads that the policy gave none rather
  // than that its format is bad.
  if (!file.signature || util::trim(*file.signature).empty()) return err_text(refusal(file.fileName, "引擎包策略未给出签名"));
  auto sig = ms::parse_signature_base64(util::trim(*file.signature));
  if (!sig.ok()) {
    log::warn(kLog, "the signature of {} cannot be read: {}", file.fileName, sig.error());
    return err_text(refusal(file.fileName, "签名格式无效"));
  }
  // Compared before the file is read, so a package signed with another key is refused by naming
  // both ids, not as a damaged download.
  if (sig.value().key_id != key.value().key_id) {
    return err_text(refusal(file.fileName, fmt::format("签名密钥 {} 不是受信任的密钥 {}", ms::key_id_text(sig.value().key_id),
                                                       ms::key_id_text(key.value().key_id))));
  }
  auto verified = ms::verify_file(key.value(), sig.value(), archive);
  if (!verified.ok()) {
    log::warn(kLog, "the signature of {} does not hold: {}", file.fileName, verified.error());
    // The verifier tells its failures apart by text, so its constants are compared here. Whatever
    // matches neither is reported as a file that could not be read.
    if (verified.error() == ms::kMismatchText) return err_text(refusal(file.fileName, "签名与下载的文件不符"));
    if (verified.error() == ms::kCommentText) return err_text(refusal(file.fileName, "签名的可信注释未经受信任的密钥签名"));
    return err_text(refusal(file.fileName, "无法读取下载的文件"));
  }
  // Only now is the trusted comment known to be the key holder's words.
  const std::string own_name = std::filesystem::path(file.fileName).filename().string();
  const auto named = signed_file_name(sig.value().trusted_comment);
  if (!named) return err_text(refusal(file.fileName, "签名的可信注释未写明所签的文件（file:<文件名>）"));
  // Only the last path component of the policy's fileName is compared with the signed name.
  if (*named != own_name) return err_text(refusal(file.fileName, fmt::format("签名所属的文件是 {}，不是 {}", *named, own_name)));
  // The build is signed with the file: an older archive is never recorded as a newer build.
  const auto build = signed_build_no(sig.value().trusted_comment);
  if (!build) return err_text(refusal(file.fileName, "签名的可信注释未写明所签的版本号（build:<buildNo>）"));
  // Equality is required, so a signature for a newer build than the policy names is refused as
  // well.
  if (*build != build_no)
    return err_text(refusal(file.fileName, fmt::format("签名所属的版本号是 build {}，不是引擎包策略给出的 build {}", *build, build_no)));
  return {};
}

}  // namespace orvanta::engine_pkg
