/*
 * Keeps an exponential moving average of aggregate token throughput and turns it into task counts.
 * Accepted samples feed the average and a counter, and readers switch from the seed to the average
 * once that counter reaches kTrustedSamples. One mutex guards all of this state, so an average is
 * never read with another moment's count.
 */
#include "inference/calibrator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvanta::inference {

ThroughputCalibrator::ThroughputCalibrator(double seed_tok_s, double alpha)
    : seed_(seed_tok_s), alpha_(std::clamp(alpha, 0.0, 1.0)) {}

void ThroughputCalibrator::record(double per_task_tok_s, std::uint32_t in_flight) {
  // Written as a negated comparison so that NaN is rejected too.
  if (!(per_task_tok_s > 0) || in_flight == 0) return;
  double x = per_task_tok_s * static_cast<double>(in_flight);
  // An infinite rate (a task measured over zero time) would poison the average for good.
  if (!std::isfinite(x)) return;
  std::lock_guard g(mu_);
  if (!measured_) {
    measured_ = x;
    samples_ = 1;
    return;
  }
  double m = *measured_;
  // With an average of 90, samples from 30 to 270 pass; a dropped one does not advance the count.
  if (x < m / 3.0 || x > 3.0 * m) return;
  // With alpha 0.2, an average of 100 and a sample of 150 give 110.
  measured_ = m * (1.0 - alpha_) + x * alpha_;
  samples_ += 1;
}

double ThroughputCalibrator::total_tok_s() const {
  std::lock_guard g(mu_);
  if (samples_ >= kTrustedSamples) return measured_.value_or(seed_);
  return seed_;
}

std::uint32_t ThroughputCalibrator::valid_samples() const {
  std::lock_guard g(mu_);
  return samples_;
}

void ThroughputCalibrator::set_static_tok_s(double v) {
  if (!(v > 0)) return;
  std::lock_guard g(mu_);
  seed_ = v;
}

double ThroughputCalibrator::exclusive_base_tok_s(double gain) const {
  std::lock_guard g(mu_);
  if (samples_ >= kTrustedSamples) {
    double total = measured_.value_or(seed_);
    return gain > 0 ? total / gain : total;
  }
  return seed_;
}

std::uint32_t ThroughputCalibrator::n_compute(double target, double gain) const {
  if (!(target > 0)) return 1;
  double total;
  {
    std::lock_guard g(mu_);
    // The gain scales only the seed, because samples were already multiplied by the tasks in
    // flight.
    total = samples_ >= kTrustedSamples ? measured_.value_or(seed_) : seed_ * gain;
  }
  double n = std::floor(total / target);
  if (std::isnan(n)) return 1;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // Range checks come before the cast, which is undefined for values that do not fit.
  if (n >= kMax) return std::numeric_limits<std::uint32_t>::max();
  if (n < 1.0) return 1;
  return static_cast<std::uint32_t>(n);
}

void ThroughputCalibrator::reset() {
  std::lock_guard g(mu_);
  measured_.reset();
  samples_ = 0;
}

std::optional<double> ThroughputCalibrator::measured() const {
  std::lock_guard g(mu_);
  return measured_;
}

double ThroughputCalibrator::seed() const {
  std::lock_guard g(mu_);
  return seed_;
}

double ThroughputCalibrator::alpha() const {
  std::lock_guard g(mu_);
  return alpha_;
}

}  // namespace orvanta::inference
