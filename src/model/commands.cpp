/*
 * Connects the page's model commands to the functions that carry them out. Each handler reads its
 * arguments by key, calls one function of the model layer and turns the result into an answer.
 * Arguments are read before that call, so a bad one ends the command with an error text and no
 * work started. Quick operations answer directly, while loads and unloads are coroutines that
 * answer when the work is done.
 */
#include "model/commands.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "model/catalog.hpp"
#include "model/download.hpp"
#include "model/download_meta.hpp"
#include "model/lifecycle.hpp"
#include "model/local_files.hpp"

namespace orvanta::model {

using core::AppHandle;
using core::ArgReader;
using core::CommandStart;
using core::IpcAnswer;

// The command names and argument keys are the interface callers use; changing one here breaks
// every caller that still sends the old one.
void register_commands(core::CommandTable& t) {
  t.add_result("list_model_catalog", [](AppHandle app, ArgReader) -> CommandStart<CatalogRows> {
    return list_model_catalog(app);
  });
  t.add_result("download_model", [](AppHandle app, ArgReader a) -> CommandStart<std::string> {
    // ORVANTA_TRY leaves the lambda with the reader's error, so download_model is reached only
    // with both values read.
    auto name = ORVANTA_TRY(a.required<std::string>("modelName"));
    auto files = ORVANTA_TRY(a.required<std::vector<DownloadFileArg>>("files"));
    (void)ORVANTA_TRY(a.optional<std::string>("engineType"));  // accepted, not used
    return download_model(DownloadContext::for_app(app), std::move(name), std::move(files));
  });
  t.add_result("resume_model_download", [](AppHandle app, ArgReader a) -> CommandStart<std::string> {
    auto name = ORVANTA_TRY(a.required<std::string>("modelName"));
    // Only the name is passed on; unlike download_model, this command takes no file list.
    return resume_model_download(DownloadContext::for_app(app), std::move(name));
  });
  t.add_sync("pause_model_download", [](const AppHandle& app, const ArgReader& a) {
    auto name = a.required<std::string>("modelName");
    // These lambdas return an IpcAnswer, so a failed read is turned into an error answer by hand.
    if (!name.ok()) return IpcAnswer::error_text(name.error());
    return IpcAnswer::from(pause_model_download(*app.state, name.value()));
  });
  t.add_sync("cancel_model_download", [](const AppHandle& app, const ArgReader& a) {
    auto name = a.required<std::string>("modelName");
    if (!name.ok()) return IpcAnswer::error_text(name.error());
    return IpcAnswer::from(cancel_model_download(app, name.value()));
  });
  t.add_sync("get_model_download_state", [](const AppHandle& app, const ArgReader& a) {
    // Leaving the name out is allowed and passes an empty optional on; a failed read still ends in
    // an error.
    auto name = a.optional<std::string>("modelName");
    if (!name.ok()) return IpcAnswer::error_text(name.error());
    return core::to_answer(get_model_download_state(*app.state, name.value()));
  });
  t.add_sync("list_models", [](const AppHandle& app, const ArgReader&) {
    return IpcAnswer::value(list_models(*app.state).to_json());
  });
  t.add_sync("delete_local_model", [](const AppHandle& app, const ArgReader& a) {
    auto name = a.required<std::string>("modelName");
    if (!name.ok()) return IpcAnswer::error_text(name.error());
    // Read before anything is deleted, so a bad list removes no file.
    auto files = a.required<std::vector<std::string>>("files");
    if (!files.ok()) return IpcAnswer::error_text(files.error());
    return IpcAnswer::from(delete_local_model(*app.state, name.value(), files.value()));
  });
  // App and arguments are taken by value because the coroutine frame must own them across the
  // co_await. The checks are written out with co_return, as a coroutine cannot use a plain return.
  t.add_async("load_model", [](AppHandle app, ArgReader a) -> util::Task<IpcAnswer> {
    auto name = a.required<std::string>("modelName");
    if (!name.ok()) co_return IpcAnswer::error_text(name.error());
    // The key is "modelFiles" here, not "files" as in download_model and delete_local_model.
    auto files = a.required<std::vector<engine::ModelFileSpec>>("modelFiles");
    if (!files.ok()) co_return IpcAnswer::error_text(files.error());
    auto type = a.required<std::string>("engineType");
    if (!type.ok()) co_return IpcAnswer::error_text(type.error());
    auto op = load_model(app, std::move(name).value(), std::move(files).value(), std::move(type).value());
    auto r = co_await std::move(op);
    if (!r.ok()) co_return IpcAnswer::error_text(r.error());
    // Success carries no data: the page gets null once the load has finished.
    co_return IpcAnswer::null();
  });
  t.add_async("unload_model", [](AppHandle app, ArgReader a) -> util::Task<IpcAnswer> {
    auto name = a.required<std::string>("modelName");
    if (!name.ok()) co_return IpcAnswer::error_text(name.error());
    // The name is moved into the task, so it must not be used after this line.
    auto op = unload_model(app, std::move(name).value());
    auto r = co_await std::move(op);
    if (!r.ok()) co_return IpcAnswer::error_text(r.error());
    co_return IpcAnswer::null();
  });
}

}  // namespace orvanta::model
