/*
 * Finds the machine's GPU by running the vendor tools and turning their text into one GpuInfo,
 * which is then cached in the app state. The NVIDIA probe comes first, then the AMD one, then the
 * CPU record; a probe returns an empty optional to hand over to the next. The number helpers
 * reject malformed text without throwing, and the caller decides what that means: 0 for an NVIDIA
 * memory column, a failed probe for the AMD total. Probing blocks, so ensure_gpu_info runs it on
 * the blocking pool.
 */
#include "gpu/detect.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include "core/state.hpp"
#include "gpu/tool.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::gpu {
namespace {

constexpr std::string_view kLog = "gpu";

// Lines split at line feed, a carriage return before it dropped; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into text, which must outlive them. "a\r\nb\r" gives "a" and "b\r",
  // because only a carriage return before a line feed is dropped; a final line feed adds no empty
  // line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// An optional plus sign, then ASCII digits only, within the width of T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // from_chars accepts no plus sign, so one is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow is refused rather than wrapped: 4294967296 read as a 32-bit value gives an empty
  // result.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole text as a decimal single-precision number.
std::optional<float> parse_float(std::string_view s) {
  // The plus sign stays when another sign follows, so that "+-1" is refused by from_chars instead
  // of being read as -1.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view after_last_comma(std::string_view line) {
  auto c = line.rfind(',');
  return c == std::string_view::npos ? line : line.substr(c + 1);
}

std::string show_optional(const std::optional<std::string>& v) {
  return v ? "\"" + *v + "\"" : std::string("none");
}

// Runs the tool twice: once for the CSV row, once without arguments for the banner that holds the
// CUDA version. Only the first row is used, so with several cards the first one listed is
// reported.
std::optional<GpuInfo> detect_nvidia(const DetectOptions& opts) {
  auto query = run_tool("nvidia-smi",
                        {"--query-gpu=name,memory.total,memory.free,driver_version", "--format=csv,noheader,nounits"},
                        opts.tool_timeout);
  // A failed query (driver down, no device) prints its complaint on standard output; it is
  // never a GPU row.
  if (!query || !query->success()) return std::nullopt;
  const std::string text = util::utf8_lossy(query->out);
  auto lines = split_lines(text);
  if (lines.empty()) return std::nullopt;
  std::string_view line = util::trim(lines.front());
  if (line.empty()) return std::nullopt;

  // A row "Card X, 12288, 11000, 550.1" gives the model "Card X", 12288 MiB in total, 11000 MiB
  // free and the driver "550.1". Each field is trimmed where it is used.
  std::vector<std::string_view> fields;
  for (;;) {
    auto c = line.find(',');
    fields.push_back(line.substr(0, c));
    if (c == std::string_view::npos) break;
    line.remove_prefix(c + 1);
  }
  std::string model(util::trim(fields[0]));
  // A column that is missing or is not a plain number counts as 0 and does not fail the probe;
  // only an empty model name does that.
  auto mib = [&](std::size_t i) -> std::uint32_t {
    if (fields.size() <= i) return 0;
    return parse_unsigned<std::uint32_t>(util::trim(fields[i])).value_or(0);
  };
  std::uint32_t total = mib(1);
  std::uint32_t free = mib(2);
  std::optional<std::string> driver;
  if (fields.size() >= 4) driver = std::string(util::trim(fields[3]));
  if (model.empty()) return std::nullopt;

  std::optional<std::string> cuda;
  auto banner = run_tool("nvidia-smi", {}, opts.tool_timeout);
  if (banner && banner->success()) cuda = parse_smi_field(util::utf8_lossy(banner->out), "CUDA Version");
  // The CUDA backend stays chosen when the banner fails or its version cannot be read. Only a
  // version known to be below 12 changes it: 11.8 leads to Vulkan, 12.2 does not.
  LlamaBackend backend = LlamaBackend::CudaV12;
  if (cuda) {
    auto v = parse_float(*cuda);
    if (v && *v < 12.0f) backend = LlamaBackend::Vulkan;
  }
  GpuInfo g;
  g.model = std::move(model);
  g.vramMb = total;
  // A free value of 0 also stands for an unreadable column, so the total is used in its place.
  g.vramAvailableMb = free != 0 ? free : total;
  g.backend = backend;
  g.vendor = "NVIDIA";
  g.cudaVersion = std::move(cuda);
  g.driverVersion = std::move(driver);
  log::info(kLog, "linux gpu via nvidia-smi: model={} vram_mb={} vram_available_mb={} driver={} cuda={} backend={}",
            g.model, g.vramMb, g.vramAvailableMb, show_optional(g.driverVersion), show_optional(g.cudaVersion),
            label(g.backend));
  return g;
}

// The memory total decides whether this probe succeeds: without it there is no record, while a
// missing name is replaced by a general one. The exit status is not consulted.
std::optional<GpuInfo> detect_amd(const DetectOptions& opts) {
  auto run = run_tool("rocm-smi", {"--showproductname", "--showmeminfo", "vram", "--csv"}, opts.tool_timeout);
  if (!run) return std::nullopt;
  const std::string text = util::utf8_lossy(run->out);
  auto lines = split_lines(text);

  std::optional<std::uint32_t> vram_mb;
  for (auto line : lines) {
    std::string lower = util::ascii_lower(line);
    if (lower.find("vram total") == std::string::npos && lower.find("total memory") == std::string::npos) continue;
    // The first matching line settles the result. Its last column is read as bytes, so 8589934592
    // becomes 8192 MiB, and text that is not a number ends the probe without trying later lines.
    auto bytes = parse_unsigned<std::uint64_t>(util::trim(after_last_comma(line)));
    if (!bytes) return std::nullopt;
    vram_mb = static_cast<std::uint32_t>(*bytes / 1'048'576);  // higher bits dropped
    break;
  }
  if (!vram_mb) return std::nullopt;

  std::string model;
  for (auto line : lines) {
    std::string lower = util::ascii_lower(line);
    if (lower.find("card series") == std::string::npos && lower.find("gpu") == std::string::npos) continue;
    std::string_view v = util::trim(after_last_comma(line));
    // An empty or "N/A" value does not end the search; a later line may still hold the name.
    if (v.empty() || v == "N/A") continue;
    model = std::string(v);
    break;
  }
  if (model.empty()) model = "AMD GPU (ROCm)";
  log::info(kLog, "linux gpu via rocm-smi: model={} vram_mb={}", model, *vram_mb);
  GpuInfo g;
  g.model = std::move(model);
  g.vramMb = *vram_mb;
  // Only the total is read from the tool, so all of it is reported as available.
  g.vramAvailableMb = *vram_mb;
  g.backend = LlamaBackend::Vulkan;
  g.vendor = "AMD";
  return g;
}

}  // namespace

GpuInfo cpu_only_info() {
  GpuInfo g;
  g.model = "CPU (No GPU detected)";
  g.vramMb = 0;
  g.vramAvailableMb = 0;
  g.backend = LlamaBackend::Cpu;
  g.vendor = "Unknown";
  return g;
}

GpuInfo detect() { return detect(DetectOptions{}); }

// The first probe that succeeds wins, so a machine with cards of both vendors is reported as
// NVIDIA.
GpuInfo detect(const DetectOptions& opts) {
  if (auto g = detect_nvidia(opts)) return std::move(*g);
  if (auto g = detect_amd(opts)) return std::move(*g);
  return cpu_only_info();
}

// With the key "CUDA Version", the text "CUDA Version: 12.2  |" gives "12.2". Only the first
// occurrence of the key with its colon is looked at.
std::optional<std::string> parse_smi_field(std::string_view text, std::string_view key) {
  std::string needle(key);
  needle += ':';
  auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = util::trim_start(text.substr(at + needle.size()));
  // The value ends at the first white-space character (Unicode White_Space, as trimming).
  std::size_t e = 0;
  while (e < rest.size()) {
    std::string_view tail = rest.substr(e);
    // Trimming shortens the tail exactly when it starts with white space, so this test uses the
    // same definition of white space as the trim functions.
    if (util::trim_start(tail).size() != tail.size()) break;
    ++e;
    while (e < rest.size() && (static_cast<unsigned char>(rest[e]) & 0xC0) == 0x80) ++e;  // next code point
  }
  if (e == 0) return std::nullopt;
  return std::string(rest.substr(0, e));
}

util::Task<GpuInfo> ensure_gpu_info(core::AppHandle app) {
  auto op = ensure_gpu_info(app, [] { return detect(); });
  co_return co_await std::move(op);
}

// Callers that find the slot empty at the same time each run the detector. The CPU fallback is
// stored like any other record, so no new probe runs while the slot holds it.
util::Task<GpuInfo> ensure_gpu_info(core::AppHandle app, std::function<GpuInfo()> detector) {
  if (auto cached = app.state->gpu_info.get()) co_return std::move(*cached);
  // The slot is not locked while the tools run.
  auto op = util::run_blocking(std::move(detector));
  GpuInfo fresh = co_await std::move(op);
  app.state->gpu_info.with([&](std::optional<GpuInfo>& slot) {
    if (!slot) slot = fresh;  // a caller that finished first keeps its record
  });
  co_return fresh;
}

}  // namespace orvanta::gpu
