#pragma once
// Learns the aggregate token throughput of one llama instance (all concurrent tasks together)
// from samples taken at the end of chat tasks, starting from a static seed. The measurement is
// trusted from three accepted samples on; until then every reader uses the seed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orvanta::inference {

class ThroughputCalibrator {
 public:
  // alpha is clamped to [0, 1].
  ThroughputCalibrator(double seed_tok_s, double alpha);
  static std::shared_ptr<ThroughputCalibrator> create(double seed_tok_s, double alpha) {
    return std::make_shared<ThroughputCalibrator>(seed_tok_s, alpha);
  }

  static constexpr std::uint32_t kTrustedSamples = 3;

  // One sample: per-task tokens per second while `in_flight` tasks ran. Samples outside a
  // factor of three of the current average are dropped (the first one is always taken), and
  // so are samples that are not finite.
  void record(double per_task_tok_s, std::uint32_t in_flight);
  // Aggregate tokens per second: the measurement once trusted, else the seed.
  double total_tok_s() const;
  std::uint32_t valid_samples() const;
  // Replaces the seed when v > 0.
  void set_static_tok_s(double v);
  // Throughput of one exclusive stream: the trusted measurement divided by the gain (when
  // gain > 0), else the seed undivided.
  double exclusive_base_tok_s(double gain) const;
  // How many tasks can run at `target` tokens per second each; at least 1.
  std::uint32_t n_compute(double target, double gain) const;
  // Forgets the measurement; the seed and alpha stay.
  void reset();

  std::optional<double> measured() const;
  double seed() const;
  double alpha() const;

 private:
  mutable std::mutex mu_;
  std::optional<double> measured_;
  double seed_;
  double alpha_;
  std::uint32_t samples_ = 0;
};

}  // namespace orvanta::inference
