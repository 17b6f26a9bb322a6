/*
 * Sizes an instance from two independent estimates: how many request contexts fit in the remaining
 * video memory, and how many tasks the expected throughput can serve at the target speed. Memory
 * and the mode's cap set the slot count, while the initial gate limit also takes the throughput
 * into account. Every resulting count is at least 1, even when nothing fits.
 */
#include "inference/concurrency.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvanta::inference::concurrency {
namespace {

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Float to unsigned 64-bit by truncation: negative or NaN gives 0, too large the maximum.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first double too large for the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

StartupConcurrency calc_startup(const ModelLaunchParams& params, const ModelArch& arch, const gpu::GpuInfo& gpu,
                                std::uint64_t model_bytes, std::uint64_t vram_overhead_mb, double seed_tok_s,
                                ConcurrencyMode mode, const ProfileConfig& profile) {
  // Saturation matters here: a model larger than the available memory gives 0, not a huge wrapped
  // value.
  const std::uint64_t free_mb = sat_sub(sat_sub(gpu.vramAvailableMb, model_bytes / 1'048'576), vram_overhead_mb);

  std::uint64_t n_memory = 1;
  const std::uint64_t head_dim = arch.embedding_length / std::max<std::uint64_t>(arch.head_count, 1);
  const std::uint64_t ctx = params.ctxPerRequest;
  // Wrapping products, as unsigned arithmetic gives them.
  const std::uint64_t kv_per_token = head_dim * arch.block_count * arch.head_count_kv * 4;
  const std::uint64_t per_request = kv_per_token * ctx;
  // per_request is tested as well because a wrapped product can be 0, which would divide by zero
  // below.
  if (ctx != 0 && kv_per_token != 0 && per_request != 0) {
    // At 1 GiB per request, 10240 MB free and a ratio of 0.5 leave 5 GiB, so 5 requests.
    const std::uint64_t budget = to_u64(static_cast<double>(free_mb) * profile.vramRatio * 1024.0 * 1024.0);
    n_memory = std::max<std::uint64_t>(budget / per_request, 1);
  }

  const double target = mode == ConcurrencyMode::Full ? params.tFull : params.tIdle;
  const double q = std::floor(seed_tok_s * profile.bandwidthGain / target);
  std::uint32_t n_compute;
  // A zero target yields infinity or NaN rather than a trap; NaN ends here, infinity in the next
  // branch.
  if (std::isnan(q) || q < 1.0) n_compute = 1;
  else if (q >= 4294967295.0) n_compute = std::numeric_limits<std::uint32_t>::max();
  else n_compute = static_cast<std::uint32_t>(q);

  const std::uint64_t cap = std::max<std::uint32_t>(profile.modeCap, 1);
  StartupConcurrency r;
  r.n_memory = clamp_u32(n_memory);
  r.n_compute_static = n_compute;
  r.np = clamp_u32(std::max<std::uint64_t>(std::min(n_memory, cap), 1));
  // With n_memory 5, n_compute 3 and a cap of 4, np is 4 and the gate starts at 3.
  r.gate = clamp_u32(std::min(std::max<std::uint64_t>(std::min<std::uint64_t>(n_memory, n_compute), 1), cap));
  return r;
}

}  // namespace orvanta::inference::concurrency
