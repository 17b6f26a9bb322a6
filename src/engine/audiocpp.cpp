// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/audiocpp.hpp"

#include <fmt/format.h>

#include <mutex>

#include "auth/launch_config.hpp"
#include "core/config.hpp"
#include "core/folder_check.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/llama.hpp"
#include "engine/sidecar.hpp"
#include "engine/wav.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/own_file.hpp"
#include "util/text.hpp"

namespace orvanta::engine {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "audiocpp";


// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The body decoded with the charset of the Content-Type (UTF-8 when none is named).
std::string decode_body(std::string_view body, const std::optional<std::string>& content_type) {
  if (content_type) {
    const std::string ct = util::ascii_lower(*content_type);
    auto pos = ct.find("charset=");
    if (pos != std::string::npos) {
      std::string cs = ct.substr(pos + 8);
      if (auto end = cs.find(';'); end != std::string::npos) cs.resize(end);
      cs = std::string(util::trim(cs));
      if (!cs.empty() && cs.front() == '"') cs.erase(0, 1);
      if (!cs.empty() && cs.back() == '"') cs.pop_back();
      if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "windows-1252")
        return latin1_to_utf8(body);
    }
  }
  return util::utf8_lossy(body);
}
}  // namespace

std::optional<std::string> AudiocppEngine::voice_code_of(std::string_view role, std::string_view base) {
  if (role == base) return std::string("default");
  if (role.size() > base.size() && role.substr(0, base.size()) == base && role[base.size()] == ':')
    return std::string(role.substr(base.size() + 1));
  return std::nullopt;
}

VoiceTable AudiocppEngine::collect_voices(const std::vector<ModelFileSpec>& files, const fs::path& models_dir) {
  std::map<std::string, fs::path> prompts;
  std::map<std::string, fs::path> transcripts;
  for (const auto& f : files) {
    auto* into = &prompts;
    auto code = voice_code_of(f.role, "voice_prompt");
    if (!code) {
      code = voice_code_of(f.role, "voice_transcript");
      into = &transcripts;
    }
    if (!code) continue;
    auto p = util::safe_join(models_dir, f.filename);
    if (!p.ok()) {
      log::warn(kLog, "音色文件名非法，已忽略: {}", p.error());
      continue;
    }
    (*into)[*code] = std::move(p).value();
  }
  VoiceTable table;
  for (auto& [code, prompt] : prompts) {
    auto it = transcripts.find(code);
    if (it != transcripts.end()) table.emplace(code, std::make_pair(prompt, it->second));
  }
  return table;
}

AudiocppEngine::AudiocppEngine(core::AppHandle app, std::uint16_t port, SharedProcess process,
                               const std::vector<ModelFileSpec>& files)
    : app_(app), models_dir_(core::configured_models_dir(app)), process_(std::move(process)), port_(port) {
  voices_ = collect_voices(files, models_dir_);
}

VoiceTable AudiocppEngine::voices() const {
  std::shared_lock g(voices_mu_);
  return voices_;
}

void AudiocppEngine::update_voice_files(const std::vector<ModelFileSpec>& files) {
  VoiceTable table = collect_voices(files, models_dir_);
  const std::size_t n = table.size();
  {
    std::unique_lock g(voices_mu_);
    voices_ = std::move(table);
  }
  log::info(kLog, "audiocpp 音色表热更新: {} 项", n);
}

std::string AudiocppEngine::config_text(const std::string& backend, const std::string& model_id,
                                        const std::string& model_path, std::uint16_t port) {
  json::json model = {{"family", "cosyvoice3"}, {"id", model_id}, {"mode", "offline"}, {"path", model_path},
                      {"task", "clon"}};
  json::json cfg = {{"backend", backend}, {"host", "127.0.0.1"}, {"models", json::json::array({model})},
                    {"port", port}};
  return json::dump_pretty(cfg);
}

std::uint64_t AudiocppEngine::max_tokens_for(std::string_view text) {
  const std::uint64_t asked = 12 * static_cast<std::uint64_t>(util::char_count(text));
  return std::clamp<std::uint64_t>(asked, 1600, kMaxSpeechTokens);
}

std::string AudiocppEngine::error_detail(std::string_view text) {
  auto doc = json::parse(text);
  if (doc.ok() && doc->is_object()) {
    if (const json::Value* e = doc->first_member("error"); e && e->is_object())
      if (const json::Value* m = e->first_member("message"); m && m->is_string()) return m->as_string();
  }
  return std::string(util::first_chars(text, 300));
}

Result<LaunchSpec> AudiocppEngine::build_launch_spec(const core::AppHandle& app, const fs::path& engine_dir,
                                                     const fs::path& models_dir,
                                                     const std::vector<ModelFileSpec>& files,
                                                     const std::string& model_id, std::uint16_t port,
                                                     const std::string& backend) {
  // The server's executable.
  const fs::path exe = executable_path(engine_dir, EngineType::AudioCpp);
  // The model's files.
  const ModelFileSpec* main = file_with_role(files, "main");
  if (!main) return err_text("audiocpp 模型缺少 main 工件");
  const ModelFileSpec* prompt = file_with_role(files, "voice_prompt");
  if (!prompt) return err_text("audiocpp 模型缺少 voice_prompt 音色工件");
  const ModelFileSpec* transcript = file_with_role(files, "voice_transcript");
  if (!transcript) return err_text("audiocpp 模型缺少 voice_transcript 转写工件");
  // Plain names only, inside the models directory.
  auto main_path = util::safe_join(models_dir, main->filename);
  if (!main_path.ok()) return make_err(std::move(main_path).error());
  auto prompt_path = util::safe_join(models_dir, prompt->filename);
  if (!prompt_path.ok()) return make_err(std::move(prompt_path).error());
  auto transcript_path = util::safe_join(models_dir, transcript->filename);
  if (!transcript_path.ok()) return make_err(std::move(transcript_path).error());
  for (const fs::path& f : {main_path.value(), prompt_path.value(), transcript_path.value()})
    if (auto refused = util::untrusted_file_error(f)) return err_text(std::move(*refused));
  if (!util::is_regular(prompt_path.value()))
    return err_text(fmt::format("voice_prompt 音色工件不存在: {}", util::path_text(prompt_path.value())));
  if (!util::is_regular(transcript_path.value()))
    return err_text(fmt::format("voice_transcript 转写工件不存在: {}", util::path_text(transcript_path.value())));
  // The folder of the server's configuration, in the data folder judged right before it is written.
  auto data = core::data_folder_to_write(app);
  if (!data.ok()) return make_err(std::move(data).error());
  const fs::path dir = data.value() / "engine";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err_text(ec.message());
  // The configuration, written whole.
  const fs::path cfg_path = dir / fmt::format("audiocpp-server-{}.json", port);
  auto written =
      util::atomic_write(cfg_path, config_text(backend, model_id, util::path_text(main_path.value()), port), 0644);
  if (!written.ok()) return make_err(std::move(written).error());
  // The launch.
  LaunchSpec launch_spec = launch_from_row(EngineType::AudioCpp);
  launch_spec.exe = util::path_text(exe);
  launch_spec.engine_root = engine_dir;
  launch_spec.args = {"--config", util::path_text(cfg_path), "--no-ui"};
  launch_spec.ready_window = ready_window_sec({main_path.value(), prompt_path.value()});
  launch_spec.port = port;
  launch_spec.model_files = {main_path.value(), prompt_path.value(), transcript_path.value()};
  return launch_spec;
}

util::Task<EngineResult<SynthesisOutput>> AudiocppEngine::synthesize(SynthesisRequest request) {
  auto self = shared_from_this();
  // The server must be running.
  {
    auto running = server_running(process_);
    if (!co_await std::move(running)) co_return err_text("audiocpp-server not ready");
  }

  // The voice.
  std::optional<std::pair<fs::path, fs::path>> voice;
  std::size_t voice_count = 0;
  {
    std::shared_lock g(voices_mu_);
    voice_count = voices_.size();
    if (auto it = voices_.find(request.voice); it != voices_.end()) voice = it->second;
  }
  if (!voice)
    co_return err_text(fmt::format(
        "音色不存在: {}（当前音色 {} 项；新登记音色稍等补差下载后自动可用，或重新下载模型）", request.voice,
        voice_count));

  // Its files, in the models folder: never another user's, nor through a link of theirs.
  for (const fs::path& f : {voice->first, voice->second})
    if (auto refused = util::untrusted_file_error(f)) co_return err_text(std::move(*refused));
  if (!util::is_trusted_file(voice->first))
    co_return err_text(fmt::format("voice_prompt 音色工件不存在: {}", util::path_text(voice->first)));
  auto transcript = util::read_stored_file(voice->second);
  if (!transcript.ok()) co_return err_text(fmt::format("读取 voice_transcript 失败: {}", transcript.error()));
  if (!util::is_valid_utf8(transcript.value()))
    co_return err_text("读取 voice_transcript 失败: stream did not contain valid UTF-8");

  // The body.
  const auto params = auth::cached_model_launch_params(app_, request.model);
  const std::int64_t chunk = params.textChunkSize > 0 ? params.textChunkSize : 300;
  json::json body = {{"model", request.model},
                     {"input", request.text},
                     {"response_format", "wav"},
                     {"voice_ref", util::path_text(voice->first)},
                     {"reference_text", transcript.value()},
                     {"options",
                      {{"template_name", "zero_shot"},
                       {"text_chunk_size", chunk},
                       {"max_tokens", max_tokens_for(request.text)}}}};

  // The exchange; an error answer whose body broke off counts as an empty text.
  ServerPost post{.port = port_,
                  .path = "/v1/audio/speech",
                  .body = json::dump(body),
                  .limit = util::timeout_from_secs(request.timeout_secs),
                  .server = "audiocpp-server",
                  .output_max_bytes = kMaxOutputBytes};
  if (request.task_id)
    post.task = TaskCancel{app_, *request.task_id};
  post.error_text = [](long status, const util::HttpResponse* answer) {
    const std::string text = answer ? decode_body(answer->body, answer->head.header("Content-Type")) : std::string();
    return fmt::format("audiocpp-server HTTP {}: {}", status_with_reason(status), error_detail(text));
  };
  auto op = post_to_server(std::move(post));
  auto r = co_await std::move(op);
  if (!r.ok()) co_return make_err(std::move(r).error());
  // The audio.
  if (r->body.empty()) co_return err_text("audiocpp-server 合成产物为空");
  auto duration = wav_duration_sec(r->body);
  if (!duration) co_return err_text("audiocpp 合成产物非有效 wav（无法解析时长）");
  SynthesisOutput out;
  out.bytes = std::move(r->body);
  out.duration_secs = *duration;
  out.mime = "audio/wav";
  co_return out;
}

}  // namespace orvanta::engine
