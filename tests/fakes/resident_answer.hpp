#pragma once
// How a resident engine's stand-in answers the requests on its engine's request paths: the
// "answer" record of the "control.json" beside its program, which every resident stand-in reads
// for each request (tests/fakes/media_tools/resident_answer.py says what each member does; the
// fake llama-server reads the same record).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace orvanta::testing {

struct ResidentAnswer {
  std::uint64_t delay_ms = 0;       // before anything is answered
  bool drop = false;                // the connection closed without an answer
  bool stall = false;               // no answer until the client closes, or stall_ms passed
  std::uint64_t stall_ms = 20000;
  std::optional<long> status;       // outside 2xx: the stand-in's error answer with `message`
  std::string message = "stand-in error";
  std::optional<std::uint64_t> output_bytes;  // the output grown to this size
  std::uint64_t pieces = 1;                   // the body in this many writes
  std::uint64_t piece_delay_ms = 0;
  std::optional<std::uint64_t> stall_after;           // pieces written before the rest stalls
  std::optional<std::uint64_t> drop_after;            // pieces written before the connection is cut
  std::optional<std::filesystem::path> written_file;  // the count of pieces written so far
  // Each request on a request path appended as one JSON line {"path", "body"}: what the server
  // received, as the engine sent it.
  std::optional<std::filesystem::path> received_file;

  json::json record() const {
    json::json a = {{"delay_ms", delay_ms}, {"drop", drop},     {"stall", stall},
                    {"stall_ms", stall_ms}, {"pieces", pieces}, {"piece_delay_ms", piece_delay_ms}};
    if (status) a["status"] = *status, a["message"] = message;
    if (output_bytes) a["output_bytes"] = *output_bytes;
    if (stall_after) a["stall_after"] = *stall_after;
    if (drop_after) a["drop_after"] = *drop_after;
    if (written_file) a["written_file"] = written_file->string();
    if (received_file) a["received_file"] = received_file->string();
    return a;
  }
};

// Replaces "control.json" in the stand-in's folder with the answer record alone (none: the
// stand-in's own answers). Written beside and renamed, so a stand-in never reads half a file.
inline void set_resident_answer(const std::filesystem::path& dir, const std::optional<ResidentAnswer>& answer) {
  const std::filesystem::path tmp = dir / "control.json.tmp";
  {
    std::ofstream out(tmp);
    out << (answer ? json::json{{"answer", answer->record()}} : json::json::object()).dump();
  }
  std::filesystem::rename(tmp, dir / "control.json");
}

// The count of pieces a stand-in wrote to its written_file; 0 before the first.
inline std::uint64_t pieces_written(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::uint64_t n = 0;
  return in >> n ? n : 0;
}

// The bodies of the requests a stand-in appended to its received_file, in the order received.
inline std::vector<std::string> received_bodies(const std::filesystem::path& file) {
  std::vector<std::string> bodies;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto rec = json::json::parse(line, nullptr, false);
    if (rec.is_object() && rec.contains("body") && rec["body"].is_string()) bodies.push_back(rec["body"].get<std::string>());
  }
  return bodies;
}

}  // namespace orvanta::testing
