// Memory of one perception request's body. An input of N MiB (default 256, the largest the
// client takes) is made in memory, as the download leaves it, and turned into the text of the
// chat request llama-server gets (engine::perception_request_body). Printed: the process's peak
// resident memory while the body is built, over the resident memory with the input held
// (VmHWM after "5" is written to /proc/self/clear_refs, less VmRSS before), beside the body's
// own size; the least any build can reach is the body itself, as the input is given back once
// encoded. Nothing here asserts on memory or time.
// Usage: bench_perception_body_bench [MiB] [image|audio]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/capabilities.hpp"
#include "engine/llama.hpp"

using namespace orvanta;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// Starts a new peak: VmHWM falls to the resident memory of now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const long size_mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
  const std::string kind = argc > 2 ? argv[2] : "image";
  if (size_mib <= 0 || (kind != "image" && kind != "audio")) {
    std::fprintf(stderr, "usage: %s [MiB] [image|audio]\n", argv[0]);
    return 2;
  }
  engine::PerceptionRequest rq;
  rq.model = "bench-model";
  rq.format = kind == "image" ? "png" : "wav";
  rq.prompt = "Describe the picture.";
  rq.system = "You are a careful assistant.";
  rq.max_tokens = 512;
  // Every page written, as a download writes them: they count as resident.
  rq.media.resize(static_cast<std::size_t>(size_mib) << 20);
  for (std::size_t i = 0; i < rq.media.size(); ++i) rq.media[i] = static_cast<char>(i * 131u + (i >> 12));

  const long before = status_kib("VmRSS");
  reset_peak();
  Result<std::string> body = engine::perception_request_body(rq);
  const long peak = status_kib("VmHWM");
  if (!body.ok()) {
    std::fprintf(stderr, "the body was not built: %s\n", body.error().c_str());
    return 1;
  }
  const double body_mib = static_cast<double>(body->size()) / 1048576.0;
  std::printf("input %ld MiB (%s): body %.1f MiB, peak +%.1f MiB over the input held (%.2f x the body)\n", size_mib,
              kind.c_str(), body_mib, mib(peak - before), mib(peak - before) / body_mib);
  return 0;
}
