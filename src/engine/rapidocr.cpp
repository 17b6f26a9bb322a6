// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/rapidocr.hpp"

#include <fmt/format.h>

#include "auth/launch_config.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/llama.hpp"
#include "engine/sidecar.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orvanta::engine {

namespace fs = std::filesystem;

// Starts from the shared row of the engine type and fills in only what depends on this instance:
// the interpreter path, the script with its arguments, the port and the window. The port is given
// twice, as an argument for the server and as a field of the launch itself, and the two must
// agree.
Result<LaunchSpec> RapidOcrEngine::build_launch_spec(const core::AppHandle& app, const fs::path& engine_dir,
                                                     const std::string& model_id, std::uint16_t port) {
  const fs::path root = engine_dir / "rapidocr";
  const auto params = auth::cached_model_launch_params(app, model_id);
  // Any setting below 2, zero and negatives included, runs one worker: -3 gives "--workers 1", 4
  // gives "--workers 4".
  const std::int32_t workers = params.rapidocrWorkers >= 2 ? params.rapidocrWorkers : 1;
  LaunchSpec launch_spec = launch_from_row(EngineType::RapidocrOnnx);
  launch_spec.exe = util::path_text(executable_path(engine_dir, EngineType::RapidocrOnnx));
  launch_spec.engine_root = engine_dir;
  launch_spec.args = {util::path_text(root / "ocr_server.py"), "--port", std::to_string(port), "--workers",
               std::to_string(workers)};
  launch_spec.ready_window = 30;
  launch_spec.port = port;
  return launch_spec;
}

// The format is lowercased once, so both tests ignore case: "IMAGE/PNG" passes by its prefix and
// "Jpg" by the list, while ".png" and an empty format are refused.
bool RapidOcrEngine::accepts_format(std::string_view format) {
  const std::string f = util::ascii_lower(format);
  if (util::starts_with(f, "image")) return true;
  for (std::string_view n : {"png", "jpg", "jpeg", "bmp", "webp"})
    if (f == n) return true;
  return false;
}

Result<std::string> RapidOcrEngine::read_reply(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc.ok()) return make_err(std::move(doc).error());
  std::string joined;
  if (doc->is_object()) {
    if (const json::Value* texts = doc->first_member("texts"); texts && texts->is_array()) {
      // Cleared only after a string was appended, so a skipped entry leaves no blank line: ["a",
      // 3, "b"] gives "a", a line feed and "b".
      bool first = true;
      for (const auto& t : texts->items()) {
        if (!t.is_string()) continue;
        if (!first) joined.push_back('\n');
        joined.append(t.as_string());
        first = false;
      }
    }
  }
  return std::string(util::trim(joined));
}

util::Task<EngineResult<std::string>> RapidOcrEngine::perceive(PerceptionRequest request) {
  // Keeps this object alive across the suspensions below, even if the caller drops its pointer;
  // port_ and app_ are still read after the first wait.
  auto self = shared_from_this();
  // The server must be running.
  {
    auto running = server_running(process_);
    if (!co_await std::move(running)) co_return err_text("rapidocr sidecar not ready");
  }
  // Images only.
  if (!accepts_format(request.format))
    co_return err_text(fmt::format("RapidOCR 仅支持图片输入，收到: {}", request.format));
  // The image, sent as base64, encoded straight into the body's one text (base64 needs no
  // escaping in a JSON string): the exchange holds the image once, and the raw bytes go at once.
  std::string body = R"({"image_b64":")";
  // Room for the opening text, the base64 form and the two closing characters, so that appending a
  // large image does not reallocate and copy the body.
  body.reserve(body.size() + static_cast<std::size_t>(util::base64_size(request.media.size())) + 2);
  util::base64_append(body, request.media);
  body += R"("})";
  // Swapping with an empty temporary gives the memory back now; clear() would keep the capacity
  // for the whole exchange.
  Bytes().swap(request.media);
  // The exchange; an error answer whose body broke off shows no text.
  ServerPost post{.port = port_,
                  .path = "/ocr",
                  .body = std::move(body),
                  .limit = util::timeout_from_secs(request.timeout_secs),
                  .server = "rapidocr",
                  .output_max_bytes = kMaxOutputBytes};
  if (request.task_id)
    post.task = TaskCancel{app_, *request.task_id};
  // A null answer leaves only the status in the message. Otherwise the body is made valid UTF-8
  // first and cut to 300 characters, so a long error page cannot fill the error text.
  post.error_text = [](long status, const util::HttpResponse* answer) {
    const std::string text = answer ? util::utf8_lossy(answer->body) : std::string();
    return fmt::format("rapidocr HTTP {}: {}", status_with_reason(status), util::first_chars(text, 300));
  };
  auto op = post_to_server(std::move(post));
  auto r = co_await std::move(op);
  if (!r.ok()) co_return make_err(std::move(r).error());
  // The text found.
  auto text = read_reply(r->body);
  if (!text.ok()) co_return make_err(std::move(text).error());
  co_return std::move(text).value();
}

}  // namespace orvanta::engine
