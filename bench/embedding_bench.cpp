// Decoding of a large /embedding answer (9,000 rows x 1,024 floats): time and peak memory of the
// streaming reader keeping a few rows or all rows, against the answer's own size and a
// whole-document parse for comparison. Prints figures.
// A decode that fails ends the program with status 1.
//   build/bench/bench_embedding_bench [rows] [dim]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "engine/embedding_reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 9000;
  const std::size_t dim = argc > 2 ? std::stoul(argv[2]) : 1024;

  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::string body = R"([{"index":0,"embedding":[)";
  body.reserve(rows * dim * 11);
  char num[32];
  for (std::size_t r = 0; r < rows; ++r) {
    body += r ? ",[" : "[";
    for (std::size_t j = 0; j < dim; ++j) {
      std::snprintf(num, sizeof num, j ? ",%.7g" : "%.7g", nd(rng));
      body += num;
    }
    body += ']';
  }
  body += "]}]";
  const double mb = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  std::printf("answer: %zu rows x %zu floats, %.1f MiB of JSON\n", rows, dim, mb);

  bool failed = false;
  auto run = [&](const char* what, orvanta::engine::RowSelection keep) {
    const long before = peak_kb();
    const auto t0 = Clock::now();
    orvanta::engine::EmbeddingReader reader(std::move(keep));
    constexpr std::size_t kChunk = 64 * 1024;  // as the HTTP client hands it over
    for (std::size_t i = 0; i < body.size(); i += kChunk) reader.feed(std::string_view(body).substr(i, kChunk));
    auto r = reader.finish();
    const double ms = ms_since(t0);
    std::printf("%-28s %8.1f ms  %7.1f MiB/s  peak memory +%ld KiB  (%s)\n", what, ms, mb / (ms / 1000.0),
                peak_kb() - before, r.ok() ? "ok" : r.error().c_str());
    if (!r.ok()) failed = true;
  };
  run("streaming, 20 rows kept", orvanta::engine::RowSelection::only({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 200, 300, 400,
                                                                      500, 600, 700, 800, 900, rows - 1}));
  run("streaming, last row kept", orvanta::engine::RowSelection::only({rows - 1}));
  run("streaming, all rows kept", orvanta::engine::RowSelection::every());
  {
    const long before = peak_kb();
    const auto t0 = Clock::now();
    auto doc = nlohmann::json::parse(body);
    const double ms = ms_since(t0);
    std::printf("%-28s %8.1f ms  %7.1f MiB/s  peak memory +%ld KiB  (for comparison)\n", "whole document (DOM)", ms,
                mb / (ms / 1000.0), peak_kb() - before);
  }
  return failed ? 1 : 0;
}
