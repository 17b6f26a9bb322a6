/*
 * Measures CPU and memory load from the proc files and joins it with the GPU readings into one
 * record. SystemSampler keeps the CPU counters of the previous refresh, so usage is the busy share
 * of the time between two refreshes and not a momentary value. sample_display uses one sampler for
 * the whole process and holds its mutex from the refresh until the record is composed. Both JSON
 * writers leave out absent readings instead of writing null.
 */
#include "gpu/metrics.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace orvanta::gpu::metrics {
namespace {

// Reads until the end of the stream and does not ask for the size first, since proc files commonly
// report a size of 0.
std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the leading digits and ignores what follows, so "123kB" gives 123. Text without a leading
// digit and values beyond 64 bits give an empty result.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// The number of a "Key:   123 kB" line of meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The key must start the line and be followed directly by the colon, so "Cached" does not
    // match "SwapCached:". The length test comes first because it keeps the index of the colon in
    // range.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    auto v = parse_u64(rest.substr(0, rest.find(' ')));
    if (!v) return std::nullopt;
    bool kb = rest.find("kB") != std::string_view::npos;
    // The kB of meminfo are units of 1024 bytes: 16384 kB gives 16777216.
    return kb ? *v * 1024 : *v;
  }
  return std::nullopt;
}

}  // namespace

SystemSampler::SystemSampler(std::filesystem::path proc_root) : root_(std::move(proc_root)) {}

// A file that cannot be read leaves its earlier values in place, so the CPU and memory figures can
// be of different age.
void SystemSampler::refresh() {
  if (auto stat = read_small_file(root_ / "stat")) {
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"
    std::string_view text = *stat;
    std::string_view line = text.substr(0, text.find('\n'));
    // The space after "cpu" tells the sum over all processors from the lines of single ones, such
    // as "cpu0".
    if (line.size() > 4 && line.substr(0, 4) == "cpu ") {
      std::vector<std::uint64_t> v;
      std::string_view rest = line.substr(4);
      while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) break;
        auto end = rest.find(' ');
        auto n = parse_u64(rest.substr(0, end));
        if (!n) break;
        v.push_back(*n);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
      }
      // Missing columns are filled with 0, so the indexes up to 7 below are valid on a short line
      // too.
      v.resize(std::max<std::size_t>(v.size(), 8), 0);
      // Guest time is already counted in user and nice.
      std::uint64_t idle = v[3] + v[4];
      std::uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
      std::uint64_t total = busy + idle;
      // The subtractions are unsigned and would wrap if a counter went backwards. In that case the
      // last usage stays.
      if (total >= last_total_ && busy >= last_busy_) {
        std::uint64_t dt = total - last_total_;
        std::uint64_t db = busy - last_busy_;
        // If the total grew by 400 and the busy part by 100, usage is 25. Two reads within the
        // same tick have dt 0 and give 0 instead of a division by zero.
        cpu_usage_ = dt == 0 ? 0.0f : static_cast<float>(static_cast<double>(db) * 100.0 / static_cast<double>(dt));
      }
      // The counters are stored even when the usage was not updated, so the next refresh measures
      // from this point.
      last_total_ = total;
      last_busy_ = busy;
    }
  }
  if (auto mem = read_small_file(root_ / "meminfo")) {
    auto total = meminfo_bytes(*mem, "MemTotal");
    auto available = meminfo_bytes(*mem, "MemAvailable");
    if (!available) {
      // Kernels before 3.14: what is free or can be dropped at once.
      auto free = meminfo_bytes(*mem, "MemFree");
      auto buffers = meminfo_bytes(*mem, "Buffers");
      auto cached = meminfo_bytes(*mem, "Cached");
      if (free) available = *free + buffers.value_or(0) + cached.value_or(0);
    }
    if (total) {
      total_bytes_ = *total;
      // Available memory never exceeds the total, which keeps the used amount from going below
      // zero. If it could not be determined it is 0, and all memory then counts as used.
      available_bytes_ = std::min(available.value_or(0), *total);
    }
  }
}

// All callers share this sampler and so its previous counters. The object is never deleted, so no
// destructor runs at exit while another thread may still be sampling.
DisplaySystem& display_system() {
  static DisplaySystem* instance = new DisplaySystem();  // lives for the whole process
  return *instance;
}

// Rounds halves up, so 37.5 gives 38. NaN and values outside the target range are handled before
// the cast, which would be undefined for them.
std::uint32_t round_cpu_util(float usage) {
  if (std::isnan(usage) || usage < 0) return 0;
  float r = std::round(usage);
  constexpr float kMax = 4294967040.0f;  // the largest float below 2^32
  if (r > kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

json::ordered_json MachineMetrics::to_json() const {
  json::ordered_json j;
  j["gpuInfo"] = gpuInfo.to_json();
  if (vramUsedMb) j["vramUsedMb"] = *vramUsedMb;
  if (gpuUtil) j["gpuUtil"] = *gpuUtil;
  if (gpuTempC) j["gpuTempC"] = *gpuTempC;
  j["cpuUtil"] = cpuUtil;
  j["memUsedMb"] = memUsedMb;
  j["memTotalMb"] = memTotalMb;
  return j;
}

json::json MetricSample::to_json() const {
  json::json j = json::json::object();
  // Tests whether a value is present, not whether it is zero, so a measured 0 is still written.
  auto put = [&j](const char* key, const auto& v) {
    if (v) j[key] = *v;
  };
  put("gpuUtil", gpuUtil);
  put("gpuTempC", gpuTempC);
  put("vramUsedMb", vramUsedMb);
  put("cpuUtil", cpuUtil);
  put("memUsedGb", memUsedGb);
  put("inflight", inflight);
  put("nComputeDyn", nComputeDyn);
  put("launchConcurrency", launchConcurrency);
  put("modeCap", modeCap);
  put("vramRatio", vramRatio);
  put("targetTokS", targetTokS);
  put("bandwidthGain", bandwidthGain);
  put("emaTotalTokS", emaTotalTokS);
  put("calibratorSamples", calibratorSamples);
  put("loadedModel", loadedModel);
  return j;
}

MachineMetrics compose_metrics(GpuInfo gpu, const nvml::NvidiaSample& nv, const SystemSampler& sys) {
  MachineMetrics m;
  m.gpuInfo = std::move(gpu);
  m.vramUsedMb = nv.vram_used_mb;
  m.gpuUtil = nv.gpu_util;
  m.gpuTempC = nv.gpu_temp_c;
  m.cpuUtil = round_cpu_util(sys.cpu_usage());
  std::uint64_t total = sys.total_memory_bytes();
  std::uint64_t available = sys.available_memory_bytes();
  // Shifting by 20 turns bytes into MiB: with 16 GiB in total and 4 GiB available, 12288 is
  // reported as used.
  m.memUsedMb = (total - std::min(available, total)) >> 20;
  m.memTotalMb = total >> 20;
  return m;
}

MachineMetrics sample_display(GpuInfo gpu) {
  // The GPU is read before the lock is taken, so other callers do not wait for the mutex during
  // that time.
  nvml::NvidiaSample nv = nvml::nvidia_metrics();
  DisplaySystem& d = display_system();
  std::lock_guard g(d.mutex);
  d.sampler.refresh();
  return compose_metrics(std::move(gpu), nv, d.sampler);
}

}  // namespace orvanta::gpu::metrics
