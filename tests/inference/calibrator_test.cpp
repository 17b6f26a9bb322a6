// The throughput calibrator: the worked example, the outlier band on aggregate throughput and
// samples that are not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inference/calibrator.hpp"

namespace orvanta::inference {
namespace {

TEST(Calibrator, WorkedExampleAndItsReaders) {
  ThroughputCalibrator c(40, 0.3);
  const std::pair<double, double> steps[] = {{30, 60}, {31, 60.6}, {29, 59.82}};
  for (auto [per_task, measured] : steps) {
    EXPECT_EQ(c.total_tok_s(), c.valid_samples() >= 3 ? *c.measured() : 40.0);
    c.record(per_task, 2);
    EXPECT_NEAR(*c.measured(), measured, 1e-9);
  }
  EXPECT_EQ(c.valid_samples(), 3u);
  EXPECT_NEAR(c.total_tok_s(), 59.82, 1e-9);
  EXPECT_EQ(c.n_compute(20, 1.5), 2u);  // the gain no longer applies
  EXPECT_NEAR(c.exclusive_base_tok_s(1.5), 59.82 / 1.5, 1e-9);
}

// The band is on the aggregate (rate × tasks in flight), within a factor of 3 of the average.
TEST(Calibrator, BandEdgesOnTheAggregate) {
  const struct {
    double rate;
    std::uint32_t n;
    bool taken;
  } cases[] = {{10, 2, true},   {9.95, 2, false}, {90, 2, true}, {90.05, 2, false},
               {20, 1, true},   {19.9, 1, false}, {180, 1, true}, {180.1, 1, false},
               {5, 4, true},    {60, 3, true},    {61, 3, false}};
  for (const auto& c : cases) {
    ThroughputCalibrator cal(40, 0.5);
    cal.record(30, 2);  // measured 60
    cal.record(c.rate, c.n);
    EXPECT_EQ(cal.valid_samples(), c.taken ? 2u : 1u) << c.rate << " x " << c.n;
  }
}

TEST(Calibrator, SamplesThatAreNotFiniteAreIgnored) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const double big = std::numeric_limits<double>::max();
  for (auto [rate, n] : {std::pair<double, std::uint32_t>{inf, 1}, {nan, 1}, {-inf, 1}, {big, 2}}) {
    ThroughputCalibrator first(40, 0.3);
    first.record(rate, n);  // as the very first sample, it would become the average unchecked
    EXPECT_EQ(first.valid_samples(), 0u) << rate;
    EXPECT_FALSE(first.measured().has_value());

    ThroughputCalibrator later(40, 0.3);
    later.record(30, 2);
    later.record(rate, n);
    EXPECT_EQ(later.valid_samples(), 1u) << rate;
    EXPECT_EQ(later.measured(), 60.0);
  }
}

}  // namespace
}  // namespace orvanta::inference
