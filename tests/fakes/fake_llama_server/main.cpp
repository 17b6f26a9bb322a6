// fake llama-server: a small stand-in for llama.cpp's server, used by the tests as a real child
// process on a real socket. It parses llama-server's command line, listens on 127.0.0.1:--port
// and answers the endpoints the client uses, in the server's own wire format:
//
//   GET  /health               200 {"status":"ok"}; while "loading": 503
//                              {"error":{"code":503,"message":"Loading model","type":"unavailable_error"}}
//   POST /v1/chat/completions  "stream": true -> server-sent events over chunked encoding:
//                              data: {chunk json}\n\n ... data: [DONE]\n\n
//                              each chunk: {"choices":[{"delta":{"content":..}|{"reasoning_content":..},
//                              "finish_reason":null,"index":0}],"created":..,"id":..,"model":..,
//                              "object":"chat.completion.chunk"}; the last chunk has an empty delta,
//                              "finish_reason" and "timings" {prompt_n, prompt_ms, cache_n,
//                              predicted_n, predicted_ms, ...} and/or "usage" {prompt_tokens,
//                              completion_tokens, total_tokens, prompt_tokens_details{cached_tokens}}.
//                              "stream": false -> one chat.completion JSON object.
//   POST /embedding            {"input": [ids]} (or "content") -> [{"index":0,"embedding":[[row per token]]}]
//   anything else              404 {"error":{"code":404,"message":"File Not Found","type":"not_found_error"}}
//
// Command line: -m/--model, --port, --host, -np/--parallel, --cont-batching, -c/--ctx-size,
// --mmproj, -ngl/--n-gpu-layers, --embedding/--embeddings, -b/--batch-size, -ub/--ubatch-size,
// --version (prints "version: ..." and exits 0). An unknown argument or a missing or
// non-numeric value prints "error: ..." and exits 1, as the real server does.
//
// Knobs. Each knob NAME is read from the JSON control file named by FAKE_LLAMA_CONTROL, else from
// "control.json" beside the executable (key "name" in lower case; the file is read afresh for
// every request, so a test can change the behaviour of a running server), else from the
// environment variable FAKE_LLAMA_NAME.
//
// The control file's "answer" record steers the answers on the request paths (chat and
// embedding) as it steers every resident stand-in (tests/fakes/media_tools/resident_answer.py
// says what each member does): delay_ms, drop, stall (stall_ms), status (with "message"),
// and for a chat output_bytes (the content, in pieces of "x"), pieces, piece_delay_ms,
// written_file (the count of content pieces written), stall_after (content pieces written
// before the stream stalls) and drop_after (content pieces written before the connection is cut,
// as BREAK_AFTER cuts it); received_file, where each request is appended as it came. It goes
// before the knobs below.
//
//   start-up and process
//     START_DELAY_MS      wait this long before listening (start-up only)
//     EXIT_AFTER_MS       exit this long after start (start-up only)
//     EXIT_CODE           exit code used by EXIT_AFTER_MS, DIE_* and a missing model (default 1)
//     IGNORE_SIGTERM      1: SIGTERM is ignored (start-up only)
//     REQUIRE_MODEL       1: exit with EXIT_CODE when the -m file does not exist
//     CHATTER             1: once listening, print numbered lines to standard error without end
//                         ("chatter N" and 100 dots), as an engine that logs every step does
//     REFUSE_PORT         a port: started with --port equal to it, the fake fails as a server
//                         that cannot bind its port does ("couldn't bind ...", exit 1)
//     KILLED_AFTER_MS     this long after it listens, the fake dies as a server the kernel
//                         kills: the end of one connection it accepted is closed first (a killed
//                         server's open connections close from its side, and stay in TIME-WAIT on
//                         its port), then it ends itself with SIGKILL
//     OOM_KILL_FILE       path of a cgroup's memory.events (or memory.oom_control, or vmstat):
//                         before KILLED_AFTER_MS's SIGKILL, its "oom_kill N" line goes up by
//                         one, as the kernel counts its kills for want of memory
//     RECORD_DIR          directory; argv.jsonl gets {"pid":..,"argv":[..]} per start and
//                         requests.jsonl gets {"pid":..,"method":..,"path":..,"body":".."} per request
//   /health
//     HEALTH_FAIL         first N probes answer 503 "Loading model"; -1: never ready
//     HEALTH_SCRIPT       comma list of statuses for successive probes ("503,200,503"); the
//                         last one repeats; overrides HEALTH_FAIL
//     HEALTH_OK_STATUS    status of a ready answer (default 200; 204 sends no body)
//     HEALTH_DELAY_MS     delay before each health answer
//     HEALTH_COUNT_FILE   path; before each health answer is written, the file is replaced with
//                         the number of probes answered so far (decimal), so a reader that has
//                         its answer also sees it counted
//   /v1/chat/completions
//     TOKENS              JSON array of content pieces (default ["Hello", " world"])
//     TOKEN_COUNT         N generated pieces "x" instead of TOKENS (fast; for benchmarks)
//     REASONING           JSON array of reasoning_content pieces, sent before the content
//     FINAL               "timings" (default), "usage", "both" or "none": counts in the last chunk
//     FINISH_REASON       default "stop"
//     PROMPT_N, CACHE_N   counts reported (defaults 8 and 0); PREDICTED_N defaults to the
//                         number of content pieces; PROMPT_MS, PREDICTED_MS (defaults 12.5, 40)
//     HEAD_DELAY_MS       delay before the response head
//     CHUNK_DELAY_MS      delay between writes
//     EVENTS_PER_WRITE    events put into one write (default 1)
//     WRITE_SIZE          >0: the event bytes are cut into writes of this many bytes, so events
//                         and multi-byte UTF-8 characters are split across writes
//     WRITE_GAP_US        pause between sliced writes (default 2000)
//     SSE_STYLE           "lf" (default, "data: x\n\n"), "crlf" ("data: x\r\n\r\n") or "nospace"
//     CHAT_STATUS         answer this status instead of a stream; the body is ERROR_BODY, or
//                         {"error":{"code":S,"message":ERROR_MESSAGE,"type":..}}
//     BREAK_AFTER         close the connection abruptly after N content pieces
//     DIE_AFTER           exit the process after N content pieces
//     DIE_AT_START        1: exit as soon as a chat request arrives
//     FORCE_JSON          1: answer one chat.completion object even when streaming was asked
//     FINISH_GATE_PORT    a port: before the closing events of a stream (the counts and [DONE])
//                         are written, GET http://127.0.0.1:PORT/finish and wait for its answer,
//                         whatever it is (a test holds streams open that way); when nothing
//                         listens there the stream ends at once
//   /embedding
//     EMBED_DIM           row length (default 4)
//     EMBED_STATUS        answer this status with ERROR_BODY / ERROR_MESSAGE
//     EMBED_ROWS_DELTA    add (or with a negative value drop) rows
//     EMBED_BODY          raw answer body (status 200)
//     EMBED_MODE          "token" (default): row r is computed from its own id t as
//                         ((31 t + 17 j) mod 1000) / 1000 - 0.5 for entry j; "prefix": the same with
//                         t = (sum over i <= r of id_i * (i + 1)) mod 1000003, so a row depends on
//                         the sequence up to it (like a causal model's hidden state)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

std::atomic<long> g_health_probes{0};
std::mutex g_record_mu;
std::string g_model_name = "fake-model";

// ---- knobs -------------------------------------------------------------------------------
// The control file: FAKE_LLAMA_CONTROL, else "control.json" beside the executable.
std::string control_path() {
  if (const char* path = std::getenv("FAKE_LLAMA_CONTROL"); path && *path) return path;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<size_t>(n));
  return dir.substr(0, dir.find_last_of('/') + 1) + "control.json";
}

json control_file() {
  const std::string path = control_path();
  if (path.empty()) return json::object();
  std::ifstream in(path);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

struct Knobs {
  json ctl;
  json answer;  // the "answer" record, the same for every resident stand-in
  Knobs() : ctl(control_file()) {
    if (auto it = ctl.find("answer"); it != ctl.end() && it->is_object()) answer = *it;
    else answer = json::object();
  }
  long answer_num(const char* key, long def) const {
    auto it = answer.find(key);
    return it != answer.end() && it->is_number() ? it->get<long>() : def;
  }
  bool answer_flag(const char* key) const {
    auto it = answer.find(key);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
  }

  std::optional<std::string> raw(const std::string& name) const {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (auto it = ctl.find(lower); it != ctl.end()) return it->is_string() ? it->get<std::string>() : it->dump();
    if (const char* v = std::getenv(("FAKE_LLAMA_" + name).c_str())) return std::string(v);
    return std::nullopt;
  }
  std::string str(const std::string& name, std::string def = "") const { return raw(name).value_or(std::move(def)); }
  long num(const std::string& name, long def = 0) const {
    auto v = raw(name);
    if (!v || v->empty()) return def;
    char* end = nullptr;
    long n = std::strtol(v->c_str(), &end, 10);
    return end && *end == 0 ? n : def;
  }
  double real(const std::string& name, double def) const {
    auto v = raw(name);
    if (!v || v->empty()) return def;
    return std::strtod(v->c_str(), nullptr);
  }
  std::optional<json> array(const std::string& name) const {
    auto v = raw(name);
    if (!v) return std::nullopt;
    auto j = json::parse(*v, nullptr, false);
    if (!j.is_array()) return std::nullopt;
    return j;
  }
};

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- recording ---------------------------------------------------------------------------
void append_record(const char* file, const json& line) {
  const char* dir = std::getenv("FAKE_LLAMA_RECORD_DIR");
  if (!dir || !*dir) return;
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard g(g_record_mu);
  int fd = ::open((std::string(dir) + "/" + file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// ---- socket helpers ----------------------------------------------------------------------
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

bool send_plain(int fd, int status, const std::string& body, const char* type = "application/json; charset=utf-8") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  head += "Server: llama.cpp\r\nAccess-Control-Allow-Origin: \r\nKeep-Alive: timeout=5, max=100\r\n";
  if (status != 204) {
    head += std::string("Content-Type: ") + type + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  if (status == 204) return write_all(fd, head);
  return write_all(fd, head + body);
}

std::string error_body(const Knobs& k, int status) {
  if (auto raw = k.raw("ERROR_BODY"); raw && !k.answer.contains("status")) return *raw;
  std::string type = status == 503 ? "unavailable_error" : status >= 500 ? "server_error" : "invalid_request_error";
  std::string message = k.answer.value("message", k.str("ERROR_MESSAGE", "fake error"));
  json e = {{"error", {{"code", status}, {"message", message}, {"type", type}}}};
  return e.dump();
}

// The status a request path answers with instead of its answer: the "answer" record's, else the
// knob's; 0 for none.
long answer_status(const Knobs& k, const char* knob) {
  long status = k.answer_num("status", k.num(knob, 0));
  return status > 0 && (status < 200 || status > 299) ? status : 0;
}

// The "answer" record's delay, drop and stall: true when the request is left unanswered (the
// connection is closed then).
void stall(int fd, const Knobs& k);

bool withheld(int fd, const Knobs& k) {
  sleep_ms(k.answer_num("delay_ms", 0));
  if (k.answer_flag("drop")) return true;
  if (!k.answer_flag("stall")) return false;
  stall(fd, k);
  return true;
}

// Holds the connection until the client closes its end, or the record's stall_ms passed.
void stall(int fd, const Knobs& k) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k.answer_num("stall_ms", 20000));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    char tmp[4096];
    if (::recv(fd, tmp, sizeof tmp, 0) <= 0) return;
  }
}

// The "answer" record's written_file: replaced with the count of pieces written.
void count_written(const Knobs& k, long n) {
  auto it = k.answer.find("written_file");
  if (it == k.answer.end() || !it->is_string()) return;
  const std::string path = it->get<std::string>(), tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << n;
  (void)::rename(tmp.c_str(), path.c_str());
}

struct Request {
  std::string method, path, body;
  bool keep_alive = true;
};

// The "answer" record's received_file: the request appended as one line {"path", "body"}.
void note_received(const Knobs& k, const Request& rq) {
  auto it = k.answer.find("received_file");
  if (it == k.answer.end() || !it->is_string()) return;
  std::ofstream(it->get<std::string>(), std::ios::app)
      << json{{"path", rq.path}, {"body", rq.body}}.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// Reads one request; false on end of connection or a malformed request.
bool read_request(int fd, std::string& buf, Request& rq) {
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, head_end);
  buf.erase(0, head_end + 4);
  std::istringstream hs(head);
  std::string line;
  std::getline(hs, line);
  std::istringstream ls(line);
  std::string version;
  ls >> rq.method >> rq.path >> version;
  if (rq.method.empty() || rq.path.empty()) return false;
  size_t content_length = 0;
  bool chunked = false, expect = false;
  rq.keep_alive = version != "HTTP/1.0";
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lv = value;
    for (auto& c : lv) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
    if (name == "transfer-encoding" && lv.find("chunked") != std::string::npos) chunked = true;
    if (name == "expect" && lv == "100-continue") expect = true;
    if (name == "connection" && lv == "close") rq.keep_alive = false;
  }
  if (expect && !write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  auto fill = [&](size_t want) {
    while (buf.size() < want) {
      char tmp[65536];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    return true;
  };
  auto fill_line = [&]() -> std::optional<std::string> {
    size_t e;
    while ((e = buf.find("\r\n")) == std::string::npos) {
      if (!fill(buf.size() + 1)) return std::nullopt;
    }
    std::string l = buf.substr(0, e);
    buf.erase(0, e + 2);
    return l;
  };
  if (chunked) {
    for (;;) {
      auto size_line = fill_line();
      if (!size_line) return false;
      size_t n = std::strtoull(size_line->c_str(), nullptr, 16);
      if (n == 0) {
        // trailers up to the empty line
        for (;;) {
          auto t = fill_line();
          if (!t) return false;
          if (t->empty()) break;
        }
        break;
      }
      if (!fill(n + 2)) return false;
      rq.body.append(buf, 0, n);
      buf.erase(0, n + 2);
    }
  } else if (content_length > 0) {
    if (!fill(content_length)) return false;
    rq.body = buf.substr(0, content_length);
    buf.erase(0, content_length);
  }
  return true;
}

// ---- /health -----------------------------------------------------------------------------
// Counts one answered probe into the HEALTH_COUNT_FILE (written beside and renamed, so a reader
// never sees half a number).
void count_health_answer(const Knobs& k) {
  static long answered = 0;
  std::string path = k.str("HEALTH_COUNT_FILE");
  std::lock_guard g(g_record_mu);
  ++answered;
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = std::to_string(answered);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  (void)::rename(tmp.c_str(), path.c_str());
}

bool handle_health(int fd, const Knobs& k) {
  long n = g_health_probes.fetch_add(1);  // 0-based index of this probe
  sleep_ms(k.num("HEALTH_DELAY_MS"));
  count_health_answer(k);
  int status = static_cast<int>(k.num("HEALTH_OK_STATUS", 200));
  if (auto script = k.raw("HEALTH_SCRIPT"); script && !script->empty()) {
    std::vector<int> steps;
    std::stringstream ss(*script);
    std::string item;
    while (std::getline(ss, item, ',')) steps.push_back(std::atoi(item.c_str()));
    if (!steps.empty()) status = steps[std::min<size_t>(static_cast<size_t>(n), steps.size() - 1)];
  } else {
    long fail = k.num("HEALTH_FAIL", 0);
    if (fail < 0 || n < fail) status = 503;
  }
  if (status == 503)
    return send_plain(fd, 503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  if (status >= 200 && status < 300) return send_plain(fd, status, R"({"status":"ok"})");
  return send_plain(fd, status, error_body(k, status));
}

// ---- /v1/chat/completions ----------------------------------------------------------------
// Asks 127.0.0.1:port for GET /finish and waits until the answer has been read to its end.
void wait_finish_gate(long port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write_all(fd, "GET /finish HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    char tmp[512];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  ::close(fd);
}

json chunk_json(const json& delta, const json& finish) {
  return json{{"choices", json::array({json{{"delta", delta}, {"finish_reason", finish}, {"index", 0}}})},
              {"created", 1700000000},
              {"id", "chatcmpl-fake"},
              {"model", g_model_name},
              {"object", "chat.completion.chunk"},
              {"system_fingerprint", "b0-fake"}};
}

struct ChatPlan {
  std::vector<std::string> reasoning, content;
  json timings, usage;
  std::string finish;
};

ChatPlan plan_chat(const Knobs& k) {
  ChatPlan p;
  if (k.answer.contains("output_bytes") || k.answer.contains("pieces")) {
    // The record's output, in its pieces of "x".
    const long pieces = std::max(1L, k.answer_num("pieces", 1));
    const long bytes = std::max(pieces, k.answer_num("output_bytes", pieces));
    for (long i = 0; i < pieces; ++i) p.content.emplace_back(static_cast<size_t>(bytes / pieces + (i < bytes % pieces)), 'x');
  } else if (long n = k.num("TOKEN_COUNT", -1); n >= 0) {
    p.content.assign(static_cast<size_t>(n), "x");
  } else if (auto t = k.array("TOKENS")) {
    for (auto& v : *t) p.content.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  } else {
    p.content = {"Hello", " world"};
  }
  if (auto r = k.array("REASONING"))
    for (auto& v : *r) p.reasoning.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  long prompt_n = k.num("PROMPT_N", 8), cache_n = k.num("CACHE_N", 0);
  long predicted_n = k.num("PREDICTED_N", static_cast<long>(p.content.size() + p.reasoning.size()));
  double prompt_ms = k.real("PROMPT_MS", 12.5), predicted_ms = k.real("PREDICTED_MS", 40.0);
  p.timings = {{"cache_n", cache_n},
               {"prompt_n", prompt_n},
               {"prompt_ms", prompt_ms},
               {"prompt_per_token_ms", prompt_n ? prompt_ms / static_cast<double>(prompt_n) : 0.0},
               {"prompt_per_second", prompt_ms > 0 ? static_cast<double>(prompt_n) * 1000.0 / prompt_ms : 0.0},
               {"predicted_n", predicted_n},
               {"predicted_ms", predicted_ms},
               {"predicted_per_token_ms", predicted_n ? predicted_ms / static_cast<double>(predicted_n) : 0.0},
               {"predicted_per_second", predicted_ms > 0 ? static_cast<double>(predicted_n) * 1000.0 / predicted_ms : 0.0}};
  p.usage = {{"completion_tokens", predicted_n},
             {"prompt_tokens", prompt_n},
             {"total_tokens", prompt_n + predicted_n},
             {"prompt_tokens_details", {{"cached_tokens", cache_n}}}};
  p.finish = k.str("FINISH_REASON", "stop");
  return p;
}

bool send_chat_json(int fd, const ChatPlan& p, const Knobs& k) {
  std::string content, reasoning;
  for (auto& s : p.content) content += s;
  for (auto& s : p.reasoning) reasoning += s;
  json msg = {{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
  json body = {{"choices", json::array({json{{"finish_reason", p.finish}, {"index", 0}, {"message", msg}}})},
               {"created", 1700000000},
               {"id", "chatcmpl-fake"},
               {"model", g_model_name},
               {"object", "chat.completion"}};
  std::string final = k.str("FINAL", "timings");
  if (final == "timings" || final == "both") body["timings"] = p.timings;
  if (final == "usage" || final == "both") body["usage"] = p.usage;
  return send_plain(fd, 200, body.dump());
}

// Streams the events; false when the connection must be closed afterwards.
bool handle_chat(int fd, const Request& rq, const Knobs& k) {
  if (k.num("DIE_AT_START")) _exit(static_cast<int>(k.num("EXIT_CODE", 1)));
  sleep_ms(k.num("HEAD_DELAY_MS"));
  if (long status = answer_status(k, "CHAT_STATUS"))
    return send_plain(fd, static_cast<int>(status), error_body(k, static_cast<int>(status)));

  auto req = json::parse(rq.body, nullptr, false);
  if (req.is_discarded() || !req.is_object())
    return send_plain(fd, 500, R"({"error":{"code":500,"message":"[json.exception.parse_error.101] parse error","type":"server_error"}})");

  ChatPlan plan = plan_chat(k);
  bool stream = req.value("stream", false);
  if (!stream || k.num("FORCE_JSON")) return send_chat_json(fd, plan, k);

  // Event texts in order; the position of each content piece lets BREAK/DIE cut after N pieces.
  std::string style = k.str("SSE_STYLE", "lf");
  auto frame = [&](const std::string& payload) {
    if (style == "crlf") return "data: " + payload + "\r\n\r\n";
    if (style == "nospace") return "data:" + payload + "\n\n";
    return "data: " + payload + "\n\n";
  };
  std::vector<std::string> events;
  std::vector<long> content_index;  // number of content pieces sent once event i is out
  long sent_content = 0;
  events.push_back(frame(chunk_json(json{{"content", nullptr}, {"role", "assistant"}}, nullptr).dump()));
  content_index.push_back(0);
  for (auto& r : plan.reasoning) {
    events.push_back(frame(chunk_json(json{{"reasoning_content", r}}, nullptr).dump()));
    content_index.push_back(sent_content);
  }
  for (auto& c : plan.content) {
    events.push_back(frame(chunk_json(json{{"content", c}}, nullptr).dump()));
    content_index.push_back(++sent_content);
  }
  json last = chunk_json(json::object(), plan.finish);
  std::string final = k.str("FINAL", "timings");
  if (final == "timings" || final == "both") last["timings"] = plan.timings;
  if (final == "usage" || final == "both") last["usage"] = plan.usage;
  events.push_back(frame(last.dump()));
  content_index.push_back(sent_content);
  events.push_back(frame("[DONE]"));
  content_index.push_back(sent_content);

  std::string head =
      "HTTP/1.1 200 OK\r\nServer: llama.cpp\r\nAccess-Control-Allow-Origin: \r\n"
      "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nKeep-Alive: timeout=5, max=100\r\n\r\n";
  if (!write_all(fd, head)) return false;

  long break_after = k.answer_num("drop_after", k.num("BREAK_AFTER", -1)), die_after = k.num("DIE_AFTER", -1);
  long chunk_delay = k.answer_num("piece_delay_ms", k.num("CHUNK_DELAY_MS")), per_write = std::max(1L, k.num("EVENTS_PER_WRITE", 1));
  long write_size = k.num("WRITE_SIZE", 0), gap_us = k.num("WRITE_GAP_US", 2000);
  long finish_gate = k.num("FINISH_GATE_PORT", 0);
  int exit_code = static_cast<int>(k.num("EXIT_CODE", 1));

  auto put_chunk = [&](const std::string& data) {
    if (data.empty()) return true;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    return write_all(fd, std::string(hex) + data + "\r\n");
  };
  auto cut = [&](long pieces_out) {
    if (die_after >= 0 && pieces_out >= die_after) _exit(exit_code);
    return break_after >= 0 && pieces_out >= break_after;
  };

  std::string pending;
  long in_pending = 0;
  bool broken = false;
  for (size_t i = 0; i < events.size() && !broken; ++i) {
    if (finish_gate > 0 && i + 2 == events.size()) {
      if (!pending.empty() && !put_chunk(pending)) return false;
      pending.clear();
      in_pending = 0;
      wait_finish_gate(finish_gate);
    }
    pending += events[i];
    ++in_pending;
    bool flush = in_pending >= per_write || i + 1 == events.size() ||
                 (break_after >= 0 && content_index[i] >= break_after) ||
                 (die_after >= 0 && content_index[i] >= die_after);
    if (!flush) continue;
    if (write_size > 0) {
      for (size_t off = 0; off < pending.size(); off += static_cast<size_t>(write_size)) {
        if (!put_chunk(pending.substr(off, static_cast<size_t>(write_size)))) return false;
        if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
      }
    } else if (!put_chunk(pending)) {
      return false;
    }
    pending.clear();
    in_pending = 0;
    if (i > 0 && content_index[i] != content_index[i - 1]) {
      count_written(k, content_index[i]);
      if (content_index[i] == k.answer_num("stall_after", -1)) {
        stall(fd, k);
        return false;
      }
    }
    if (cut(content_index[i])) broken = true;
    else if (i + 1 < events.size()) sleep_ms(chunk_delay);
  }
  if (broken) {
    // Abrupt end: no terminating chunk, the peer sees a reset or a short body.
    struct linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    return false;
  }
  return write_all(fd, "0\r\n\r\n");
}

// ---- /embedding --------------------------------------------------------------------------
bool handle_embedding(int fd, const Request& rq, const Knobs& k) {
  if (long status = answer_status(k, "EMBED_STATUS"))
    return send_plain(fd, static_cast<int>(status), error_body(k, static_cast<int>(status)));
  if (auto raw = k.raw("EMBED_BODY")) return send_plain(fd, 200, *raw);
  auto req = json::parse(rq.body, nullptr, false);
  std::vector<long long> ids;
  if (req.is_object()) {
    const json* input = req.contains("input") ? &req["input"] : req.contains("content") ? &req["content"] : nullptr;
    if (input && input->is_array()) {
      for (auto& v : *input)
        if (v.is_number_integer()) ids.push_back(v.get<long long>());
    } else if (input && input->is_string()) {
      for (unsigned char c : input->get<std::string>()) ids.push_back(c);
    }
  }
  if (ids.empty())
    return send_plain(fd, 400, R"({"error":{"code":400,"message":"\"input\" must be provided","type":"invalid_request_error"}})");
  long dim = std::max(1L, k.num("EMBED_DIM", 4));
  long rows = std::max(0L, static_cast<long>(ids.size()) + k.num("EMBED_ROWS_DELTA", 0));
  const bool prefix_mode = k.raw("EMBED_MODE").value_or("token") == "prefix";
  std::vector<long long> prefix(ids.size());
  long long acc = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    acc = (acc + ids[i] % 1000003 * static_cast<long long>(i + 1)) % 1000003;
    prefix[i] = acc;
  }
  std::string out = R"([{"index":0,"embedding":[)";
  char num[64];
  for (long r = 0; r < rows; ++r) {
    const size_t at = static_cast<size_t>(std::min<long>(r, static_cast<long>(ids.size()) - 1));
    long long id = prefix_mode ? prefix[at] : ids[at];
    if (r) out += ',';
    out += '[';
    for (long j = 0; j < dim; ++j) {
      double v = static_cast<double>(((id * 31 + j * 17) % 1000 + 1000) % 1000) / 1000.0 - 0.5;
      std::snprintf(num, sizeof num, "%s%.6g", j ? "," : "", v);
      out += num;
    }
    out += ']';
  }
  out += "]}]";
  return send_plain(fd, 200, out);
}

// ---- a kill for want of memory -----------------------------------------------------------
// Raises the "oom_kill N" line of the file by one (a missing line counts 0).
void count_oom_kill(const std::string& path) {
  std::ifstream in(path);
  std::string line, out;
  bool counted = false;
  while (std::getline(in, line)) {
    if (line.rfind("oom_kill ", 0) == 0) {
      line = "oom_kill " + std::to_string(std::stoull(line.substr(9)) + 1);
      counted = true;
    }
    out += line + "\n";
  }
  if (!counted) out += "oom_kill 1\n";
  std::ofstream(path, std::ios::trunc) << out;
}

// Dies as the kernel kills a server: one accepted connection closed from this end first, then
// SIGKILL.
[[noreturn]] void die_killed(int listener, long port, const std::string& oom_kill_file) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (served >= 0) ::close(served);
  }
  if (!oom_kill_file.empty()) count_oom_kill(oom_kill_file);
  std::fprintf(stderr, "fake llama-server: killed\n");
  ::raise(SIGKILL);
  std::abort();
}

// ---- connections -------------------------------------------------------------------------
void serve_connection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  for (;;) {
    Request rq;
    if (!read_request(fd, buf, rq)) break;
    append_record("requests.jsonl",
                  json{{"pid", ::getpid()}, {"method", rq.method}, {"path", rq.path}, {"body", rq.body}});
    Knobs k;
    std::string path = rq.path.substr(0, rq.path.find('?'));
    bool keep = false;
    const bool request_path = rq.method == "POST" && (path == "/v1/chat/completions" || path == "/embedding" ||
                                                      path == "/embeddings");
    if (request_path) note_received(k, rq);
    if (request_path && withheld(fd, k)) break;
    if (path == "/health" && rq.method == "GET") keep = handle_health(fd, k);
    else if (path == "/v1/chat/completions" && rq.method == "POST") keep = handle_chat(fd, rq, k);
    else if ((path == "/embedding" || path == "/embeddings") && rq.method == "POST") keep = handle_embedding(fd, rq, k);
    else keep = send_plain(fd, 404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})");
    if (!keep || !rq.keep_alive) break;
  }
  ::close(fd);
}

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  std::exit(1);
}

bool parse_number(const std::string& s, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtol(s.c_str(), &end, 10);
  return errno == 0 && end && *end == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string host = "127.0.0.1", model;
  long port = 8080;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage_error("expected value for argument " + a);
      return args[++i];
    };
    auto numeric = [&]() {
      std::string v = value();
      long n;
      if (!parse_number(v, n)) usage_error("invalid value for argument " + a + ": " + v);
      return n;
    };
    if (a == "--version") {
      std::fprintf(stderr, "version: 1 (fake)\nbuilt with fake for x86_64-linux-gnu\n");
      return 0;
    } else if (a == "-m" || a == "--model") {
      model = value();
    } else if (a == "--port") {
      port = numeric();
      if (port < 0 || port > 65535) usage_error("invalid port");
    } else if (a == "--host") {
      host = value();
    } else if (a == "-np" || a == "--parallel" || a == "-c" || a == "--ctx-size" || a == "-ngl" ||
               a == "--n-gpu-layers" || a == "-b" || a == "--batch-size" || a == "-ub" || a == "--ubatch-size") {
      long n = numeric();
      if (n < 0 && a != "-ngl" && a != "--n-gpu-layers") usage_error("invalid value for argument " + a);
    } else if (a == "--mmproj") {
      (void)value();
    } else if (a == "--cont-batching" || a == "-cb" || a == "--embedding" || a == "--embeddings") {
    } else {
      usage_error("invalid argument: " + a);
    }
  }

  append_record("argv.jsonl", json{{"pid", ::getpid()}, {"argv", args}});
  if (!model.empty()) {
    auto slash = model.find_last_of('/');
    g_model_name = slash == std::string::npos ? model : model.substr(slash + 1);
  }

  Knobs k;
  int exit_code = static_cast<int>(k.num("EXIT_CODE", 1));
  if (k.num("IGNORE_SIGTERM")) ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  if (k.num("REQUIRE_MODEL")) {
    struct stat st;
    if (model.empty() || ::stat(model.c_str(), &st) != 0) {
      std::fprintf(stderr, "llama_model_load: error loading model: failed to open %s\n", model.c_str());
      return exit_code;
    }
  }
  if (long ms = k.num("EXIT_AFTER_MS", -1); ms >= 0) {
    std::thread([ms, exit_code] {
      sleep_ms(ms);
      std::fprintf(stderr, "fake llama-server: exiting after %ld ms\n", ms);
      _exit(exit_code);
    }).detach();
  }
  sleep_ms(k.num("START_DELAY_MS"));

  // Bound as the real server binds: SO_REUSEPORT, not SO_REUSEADDR.
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return 1;
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) usage_error("invalid host " + host);
  const bool refused = k.num("REFUSE_PORT", -1) == port;
  if (refused || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0) {
    std::fprintf(stderr, "couldn't bind HTTP server socket, hostname: %s, port: %ld\n", host.c_str(), port);
    return 1;
  }
  std::fprintf(stderr, "main: server is listening on http://%s:%ld - starting the main loop\n", host.c_str(), port);
  if (long ms = k.num("KILLED_AFTER_MS", -1); ms >= 0) {
    sleep_ms(ms);
    die_killed(ls, port, k.str("OOM_KILL_FILE"));
  }
  if (k.num("CHATTER")) {
    std::thread([] {
      const std::string dots(100, '.');
      std::string block;
      for (unsigned long long n = 0;;) {
        block.clear();
        for (int i = 0; i < 500; ++i, ++n) block += "chatter " + std::to_string(n) + " " + dots + "\n";
        if (::write(STDERR_FILENO, block.data(), block.size()) < 0 && errno != EINTR) return;
      }
    }).detach();
  }
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      sleep_ms(10);
      continue;
    }
    std::thread(serve_connection, fd).detach();
  }
}
