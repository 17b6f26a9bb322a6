// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine_pkg/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <system_error>

#include "engine/child.hpp"
#include "engine/exe_trust.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/types.hpp"
#include "engine_pkg/app_local.hpp"
#include "engine_pkg/archive.hpp"
#include "engine_pkg/layout.hpp"
#include "engine_pkg/signature.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace orvanta::engine_pkg {

namespace asio = boost::asio;
using util::path_text;

namespace {
constexpr std::string_view kLog = "engine_pkg";

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  // A negative value stands for no descriptor, so the destructor has nothing to close after a
  // failed open.
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// For cleanup only: the error is dropped so that a leftover folder cannot replace the result the
// caller is about to return.
void remove_tree_ignoring(const fs::path& p) {
  std::error_code ec;
  util::remove_tree(p, ec);
}

// Removes whatever stands at `g` before a new runtime directory goes there: a directory with
// retries, anything else (a file, a link) plainly, ignoring a failure.
Status<> clear_target(const fs::path& g, const BlockingPause& pause) {
  std::error_code ec;
  // symlink_status looks at the entry itself. A link to a directory therefore takes the plain
  // branch below, which removes the link and leaves its target alone.
  const fs::file_status st = fs::symlink_status(g, ec);
  if (fs::is_directory(st)) return remove_dir_all_retry(g, pause);
  if (fs::exists(st)) {
    std::error_code rec;
    fs::remove(g, rec);
  }
  return {};
}

}  // namespace

// The type's value is the index into the application's lock array, so that array needs a slot for
// every EngineType value. The lock lives in the app_local state, and the reference is good only as
// long as that state.
util::AsyncMutex& engine_lock(const core::AppHandle& app, EngineType t) {
  return app_local(app)->engine_locks[static_cast<std::size_t>(t.value())];
}

// The map is keyed by a string and not by engine type, so the type has to be read from each
// instance. An entry with a null pointer counts as not running.
bool engine_running(const core::AppHandle& app, EngineType t) {
  // The registry (AppState::engines) holds one instance per loaded model.
  return app.state->engines.with([t](const std::map<std::string, engine::InstancePtr>& m) {
    for (const auto& [id, inst] : m)
      if (inst && inst->engine_type == t) return true;
    return false;
  });
}

namespace {
// At most `max` bytes of UTF-8 without a control character.
bool plain_text(std::string_view s, std::size_t max) {
  // Escaping changes a text only where it holds a control character, so equality with the original
  // shows there is none. The limit counts bytes, not characters: a Chinese character usually takes
  // three.
  return s.size() <= max && util::is_valid_utf8(s) && util::escape_control_chars(s) == s;
}
}  // namespace

// Stops at the first broken rule. An empty package list passes here, and download_engine_impl
// refuses it on its own beforehand. The messages for a bad text give its length and not the text,
// which may hold control characters or broken UTF-8.
Status<> check_policy(const EnginePackagePolicy& policy) {
  if (policy.packages.size() > kMaxPackages)
    return err_text(fmt::format("引擎包策略的包数超出上限（至多 {} 个）: {}", kMaxPackages, policy.packages.size()));
  if (!plain_text(policy.version, kMaxPolicyTextBytes))
    return err_text(fmt::format("引擎包策略的 version 不合法（至多 {} 字节的 UTF-8 文本，无控制字符）: {} 字节",
                                kMaxPolicyTextBytes, policy.version.size()));
  if (!plain_text(policy.exeName, kMaxPolicyTextBytes))
    return err_text(fmt::format("引擎包策略的 exeName 不合法（至多 {} 字节的 UTF-8 文本，无控制字符）: {} 字节",
                                kMaxPolicyTextBytes, policy.exeName.size()));
  // Only the acceptance of the join matters here and the joined path is dropped. place_package
  // joins the same name again under the real runtime directory.
  if (!util::safe_join_relative("/", policy.exeName).ok())
    return err_text("引擎包策略的 exeName 不是安全的相对路径: " + policy.exeName);
  for (const auto& f : policy.packages) {
    if (!plain_text(f.fileName, kMaxPolicyTextBytes))
      return err_text(fmt::format("引擎包文件名不合法（至多 {} 字节的 UTF-8 文本，无控制字符）: {} 字节",
                                  kMaxPolicyTextBytes, f.fileName.size()));
    // An archive is stored as x / fileName, so the name must be a single plain component, while
    // exeName may lead through folders.
    if (!util::safe_join("/", f.fileName).ok()) return err_text("引擎包文件名不安全: " + f.fileName);
  }
  return {};
}

// A rooted package is one directory that is renamed to g as a whole; the other shape is spread
// flat into g. Once clear_target has succeeded the previous runtime is gone, and no later failure
// brings it back. The returned path is only joined, so the caller has to test that the executable
// exists and stays inside g.
Result<fs::path> place_package(EngineType t, const fs::path& x, const fs::path& root, const EnginePackagePolicy& policy,
                               const BlockingPause& pause) {
  const fs::path g = root / std::string(t.runtime_subdir());
  if (engine::describe(t).package.shape == engine::PackageDescription::Shape::Rooted) {
    // The package root is found before g is cleared, so a package without a usable root leaves the
    // installed runtime in place.
    auto q = locate_or_gather_package_root(x, t.runtime_subdir());
    if (!q.ok()) return make_err(std::move(q).error());
    if (auto st = clear_target(g, pause); !st.ok()) return make_err(std::move(st).error());
    std::error_code ec;
    // A rename works only within one file system. The extraction folder lies below the same root
    // as g, which normally keeps both on one and avoids a copy.
    fs::rename(q.value(), g, ec);
    if (ec) return err_text("引擎目录替换失败: " + util::os_error_zh(ec));
  } else {
    if (auto st = clear_target(g, pause); !st.ok()) return make_err(std::move(st).error());
    // Called for any flat package, whatever its engine: it makes g a directory again. A file that
    // clear_target could not remove is kept inside it as "llama".
    if (auto st = ensure_llama_subdir(g); !st.ok()) return make_err(std::move(st).error());
    flatten_files(x, g);
  }
  auto exe = util::safe_join_relative(g, policy.exeName);
  if (!exe.ok()) return make_err(std::move(exe).error());
  return exe.value();
}

util::Task<Result<Unit>> verify_installation(fs::path exe, EngineType t, fs::path root) {
  using namespace asio::experimental::awaitable_operators;
  const std::string_view name = engine::describe(t).package.exe_name;
  if (!engine::describe(t).package.version_check) co_return Unit{};
  const std::string text = exe.string();
  if (!util::is_valid_utf8(text)) co_return err_text("路径包含非 UTF-8 字符");
  // Run only what an engine start would run.
  auto trusted = engine::check_engine_executable(exe, root);
  if (!trusted.ok()) co_return make_err(std::move(trusted).error());

  // The output is not read: it goes to /dev/null, so a chatty child cannot block on a pipe.
  FdCloser null_fd{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  engine::SpawnOptions opts;
  opts.exe = text;
  opts.args = {"--version"};
  opts.stdout_fd = null_fd.fd;
  opts.stderr_fd = null_fd.fd;
  // A borrowed pointer: `trusted` sits in the coroutine frame and has to stay there unchanged
  // until the spawn has used it.
  opts.program = &trusted.value();
  auto ex = co_await asio::this_coro::executor;
  auto spawned = engine::ChildProcess::spawn(ex, opts);
  if (!spawned.ok()) co_return make_err(std::move(spawned).error());
  auto child = std::move(spawned).value();

  // The operator waits for whichever finishes first and cancels the other. The variant's index
  // names the winner: 0 is the child's exit, 1 is the time limit.
  auto race = child->wait() || util::sleep_for(kVersionCheckLimit);
  auto woke = co_await std::move(race);
  if (woke.index() == 1) {
    child->signal(SIGKILL);
    // The first wait was cancelled when the timer won, so a fresh one collects the killed process
    // before the error returns.
    auto reaped = child->wait();
    co_await std::move(reaped);
    co_return err_text(fmt::format("{} --version 30 秒未退出", name));
  }
  const engine::ExitInfo info = std::get<0>(woke);
  // Tested before the code, because a process ended by a signal has no exit code. A crash with
  // SIGSEGV reads "code=None", an exit with 127 reads "code=Some(127)".
  if (info.signaled) co_return err_text(fmt::format("{} --version 异常退出（code=None），安装可能损坏", name));
  if (info.code != 0)
    co_return err_text(fmt::format("{} --version 异常退出（code=Some({})），安装可能损坏", name, info.code));
  co_return Unit{};
}

namespace {

// One run over the archives of a policy: where they go, the key they are held to, and what the
// archives so far downloaded and unpacked to (their bounds are on all of them together).
struct PolicyRun {
  core::AppHandle app;
  EngineType type;
  fs::path root;
  fs::path x;
  // When false, the downloads get 0 as both ends of their progress range and no "extracting" event
  // is sent.
  bool progress = false;
  std::int64_t build_no = 0;  // the policy's, which each archive's signature must name
  // Read once when the run is made, so all archives of one policy are held to the same key.
  std::string key = engine_key_setting();
  // Size on disk of the archives that passed their checks; unpack_one takes it off the cap for the
  // next download.
  std::uint64_t downloaded = 0;
  // Handed to extract_archive as the count so far, then replaced by the count that comes back.
  std::uint64_t unpacked = 0;
};

// Takes one archive through download, signature, digest, unpacking and deletion, in that order.
// Each counter in `run` changes only after its step has succeeded. The blocking steps work on
// copies, so the pool threads never touch `run`.
util::Task<Result<Unit>> unpack_one(PolicyRun& run, const EnginePackageFile& file, std::int32_t i, std::int32_t n) {
  const fs::path d = run.x / file.fileName;
  const std::uint64_t cap = package_size_cap();
  // The range 0..88 is divided among the archives by integer division: with n = 3 they report on
  // 0..29, 29..58 and 58..88. The last argument is what remains of the cap, and std::min keeps the
  // unsigned subtraction from wrapping round to a huge allowance.
  auto dl_op = download_file(file.downloadUrl, d, run.root, run.app, run.type, run.progress ? i * 88 / n : 0,
                             run.progress ? (i + 1) * 88 / n : 0, cap - std::min(run.downloaded, cap));
  auto dl = co_await std::move(dl_op);
  if (!dl.ok()) co_return make_err(std::move(dl).error());
  // Nothing of an archive is unpacked before its signature and digest hold.
  auto check_op = util::run_blocking([d, file, build = run.build_no, key = run.key]() -> Result<std::uint64_t> {
    if (auto st = check_package_signature(d, file, build, key); !st.ok()) return make_err(std::move(st).error());
    if (auto st = check_archive_digest(d, file); !st.ok()) return make_err(std::move(st).error());
    std::error_code ec;
    const auto size = fs::file_size(d, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
  });
  auto checked = co_await std::move(check_op);
  if (!checked.ok()) co_return make_err(std::move(checked).error());
  run.downloaded += checked.value();
  if (run.progress) emit_progress(run.app, run.type, 90, "extracting");
  const ArchiveKind kind = archive_kind_for(file.fileName);
  // The lambda is mutable because extract_archive raises its private copy of the count. The new
  // total travels back as the result and is stored after the await.
  auto unpack_op = util::run_blocking([kind, d, x = run.x, counted = run.unpacked]() mutable -> Result<std::uint64_t> {
    std::error_code ec;
    fs::create_directories(x, ec);
    if (ec) return err_text(util::os_error_zh(ec));
    if (auto st = extract_archive(kind, d, x, &counted); !st.ok()) return make_err(std::move(st).error());
    // The archive lies among its own members, so it has to go before placement, or flatten_files
    // would copy it into the runtime directory too.
    fs::remove(d, ec);
    return counted;
  });
  auto unpacked = co_await std::move(unpack_op);
  if (!unpacked.ok()) co_return make_err(std::move(unpacked).error());
  run.unpacked = unpacked.value();
  co_return Unit{};
}

// Empties the extraction folder first, so that remains of an interrupted run do not mix with this
// package. The archives then run strictly one after another, since the bounds for each depend on
// the totals of those before it, and the first error ends the loop.
util::Task<Result<Unit>> unpack_all(PolicyRun& run, const EnginePackagePolicy& policy) {
  if (run.key.empty())
    log::info(kLog, "本构建未设引擎包公钥（ORVANTA_ENGINE_PUBKEY），引擎包不验签: {} 只按策略的 sha256 校验（无 sha256 则不校验）",
              run.type.as_str());
  auto fresh_op = util::run_blocking([x = run.x]() -> Status<> {
    remove_tree_ignoring(x);
    std::error_code ec;
    fs::create_directories(x, ec);
    if (ec) return err_text(util::os_error_zh(ec));
    return {};
  });
  auto fresh = co_await std::move(fresh_op);
  if (!fresh.ok()) co_return make_err(std::move(fresh).error());
  const auto n = static_cast<std::int32_t>(policy.packages.size());
  for (std::int32_t i = 0; i < n; ++i) {
    auto one_op = unpack_one(run, policy.packages[static_cast<std::size_t>(i)], i, n);
    auto one = co_await std::move(one_op);
    if (!one.ok()) co_return one;
  }
  if (run.progress) emit_progress(run.app, run.type, 95, "extracting");
  co_return Unit{};
}

}  // namespace

util::Task<Result<Unit>> unpack_policy(core::AppHandle app, EngineType t, EnginePackagePolicy policy, fs::path root,
                                       fs::path x, bool progress) {
  // `run` and `policy` live in this coroutine's frame. unpack_all and unpack_one may hold them by
  // reference because both finish before this frame ends.
  PolicyRun run{.app = app, .type = t, .root = root, .x = x, .progress = progress, .build_no = policy.buildNo};
  auto all_op = unpack_all(run, policy);
  auto all = co_await std::move(all_op);
  if (!all.ok()) {
    // A half-made tree is no use to the next attempt: it goes at once.
    auto remove_op = util::run_blocking([x] {
      remove_tree_ignoring(x);
      return Unit{};
    });
    co_await std::move(remove_op);
  }
  co_return all;
}

namespace {

// Holds the engine's lock from before the running test until the return, so fetching, unpacking,
// placing and recording form one unit against other operations on the same engine. Steps are
// ordered so that the policy is checked and the archives are unpacked before the installed runtime
// is touched.
util::Task<Result<std::string>> download_engine_impl(core::AppHandle app, EngineType t) {
  auto lock_op = engine_lock(app, t).lock();
  auto guard = co_await std::move(lock_op);
  // Stays until the coroutine ends and keeps sort_engine_root from moving files in the root while
  // they are being placed.
  EngineRootBusy busy(app);
  // Tested after the wait for the lock, because that wait can be long and a model may have been
  // loaded in the meantime.
  if (engine_running(app, t)) co_return err_text(std::string(kEngineRunning));

  const fs::path root = configured_engine_dir(app);
  {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) co_return err_text(util::os_error_zh(ec));
  }
  emit_progress(app, t, 0, "detecting");

  auto backend_op = backend_text(app, t);
  std::string backend = co_await std::move(backend_op);
  auto policy_op = fetch_policy(app, t, backend);
  auto fetched = co_await std::move(policy_op);
  if (!fetched.ok()) co_return make_err(std::move(fetched).error());
  const EnginePackagePolicy policy = std::move(fetched).value();
  // Without this test an empty policy would unpack to an empty folder, and for a flat package
  // place_package would then clear the installed runtime with nothing to put there.
  if (policy.packages.empty()) co_return err_text("包策略为空，请检查后端 engine_package 配置");
  if (auto st = check_policy(policy); !st.ok()) co_return make_err(std::move(st).error());
  log::info(kLog, "engine package policy: engine={} version={} packages={}", t.as_str(), policy.version,
            policy.packages.size());

  const fs::path x = engine_extract_tmp_dir(root, t);
  auto unpack_op = unpack_policy(app, t, policy, root, x, /*progress=*/true);
  auto unpacked = co_await std::move(unpack_op);
  if (!unpacked.ok()) co_return make_err(std::move(unpacked).error());

  // Runs on the blocking pool because clearing the old directory may sleep between tries. The
  // extraction folder goes whether or not the placement worked.
  auto place_op = util::run_blocking([t, x, root, policy] {
    auto placed = place_package(t, x, root, policy);
    remove_tree_ignoring(x);
    return placed;
  });
  auto placed = co_await std::move(place_op);
  if (!placed.ok()) co_return make_err(std::move(placed).error());
  const fs::path p = placed.value();
  const fs::path g = root / std::string(t.runtime_subdir());

  std::error_code ec;
  if (!fs::exists(p, ec)) co_return err_text("包内未找到 " + policy.exeName + "，请检查包内容");
  // The executable (through any link) must stay inside its engine folder.
  if (!resolves_inside(p, g)) co_return err_text("引擎可执行文件指向引擎目录之外: " + policy.exeName);
  // set_executable_permission refuses links, so it gets the resolved file, which the test above
  // has shown to lie inside g. The path that is run and returned remains the unresolved one.
  const fs::path real = fs::canonical(p, ec);
  if (ec) co_return err_text(util::os_error_zh(ec));
  if (auto st = set_executable_permission(real); !st.ok()) co_return make_err(std::move(st).error());
  if (!util::is_valid_utf8(p.string())) co_return err_text("路径包含非 UTF-8 字符");

  auto verify_op = verify_installation(p, t, root);
  auto verified = co_await std::move(verify_op);
  if (!verified.ok()) {
    log::error(kLog, "引擎安装自检失败: {}", verified.error());
    // The placed files stay, but their record goes, so no build number is kept for a runtime that
    // failed its check.
    clear_engine_version_record(app, t);
    co_return err_text("引擎安装自检失败");
  }

  // Written only after the self-check and before "done" goes out, so a listener that then asks for
  // the build number gets the new one.
  record_engine_version(app, t, policy);
  const std::string path = p.string();
  log::info(kLog, "engine {} ready at {}", t.as_str(), path);
  emit_progress(app, t, 100, "done", path);
  co_return path;
}

}  // namespace

// An unknown type fails without a progress event, since there is no EngineType to send it under.
// Any later failure is reported twice, as an event and as the command's result.
util::Task<core::AppResult<std::string>> download_engine(core::AppHandle app, std::string engine_type) {
  auto t = EngineType::from_value(engine_type);
  if (!t) co_return core::app_err("未知引擎类型: " + engine_type);
  auto op = download_engine_impl(app, *t);
  auto r = co_await std::move(op);
  if (!r.ok()) {
    // Has to come before the return below, which moves the error text away.
    emit_error(app, *t, r.error());
    co_return core::app_err(std::move(r).error());
  }
  co_return std::move(r).value();
}

}  // namespace orvanta::engine_pkg
