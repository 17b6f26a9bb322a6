#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <condition_variable>
#include <fstream>
#include <future>

#include "fakes/fake_platform.hpp"
#include "fakes/minisign_tool.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_paths.hpp"
#include "fakes/values_table.hpp"
#include "fakes/wait.hpp"
#include "update_packages.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orvanta::shell::updater {
namespace {

namespace fs = std::filesystem;
using testing::Response;

Placeholders this_build() { return {"linux", "x86_64", "0.4.9", "bin"}; }

// Whether a text holds Chinese (a character of the CJK block, U+4E00 to U+9FFF).
bool has_chinese(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0xE4 && u <= 0xE9;
  });
}

TEST(UpdaterExchange, EndpointPlaceholdersRawAndEncoded) {
  const Placeholders p = this_build();
  struct Case {
    const char* url;
    const char* filled;
  };
  const Case cases[] = {
      {"https://h/orv/u?target={{target}}&arch={{arch}}&current_version={{current_version}}",
       "https://h/orv/u?target=linux&arch=x86_64&current_version=0.4.9"},
      {"https://h/u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
       "https://h/u/linux/x86_64/0.4.9"},
      {"https://h/u/%7b%7btarget%7d%7d?k=%7B%7bbundle_type%7d%7D", "https://h/u/linux?k=bin"},
      {"https://h/{{bundle_type}}/{{target}}{{target}}", "https://h/bin/linuxlinux"},
      {"https://h/{{other}}/{target}/%7B%7Btarget%7D", "https://h/{{other}}/{target}/%7B%7Btarget%7D"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_endpoint(c.url, p), c.filled) << c.url;
  EXPECT_EQ(platform_keys(p), (std::vector<std::string>{"linux-x86_64-bin", "linux-x86_64"}));
  // The package kind goes to the platform, and the Debian package's own key is tried first.
  const Placeholders built = build_placeholders();
  EXPECT_EQ(fill_endpoint(kEndpointPath, built),
            "/supplier-client/updater?target=linux&arch=x86_64&current_version=0.4.9&bundle_type=bin");
  const Placeholders deb = build_placeholders(kDebBundle);
  EXPECT_EQ(fill_endpoint(kEndpointPath, deb),
            "/supplier-client/updater?target=linux&arch=x86_64&current_version=0.4.9&bundle_type=deb");
  EXPECT_EQ(platform_keys(deb), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
}

TEST(UpdaterExchange, VersionOrder) {
  struct Case {
    const char* running;
    const char* offered;
    int newer;  // 1 newer, 0 not newer, -1 malformed
  };
  const Case cases[] = {
      {"0.4.9", "0.4.10", 1},       {"0.4.9", "0.5.0", 1},         {"0.4.9", "1.0.0", 1},
      {"0.4.9", "0.4.9", 0},        {"0.4.9", "0.4.8", 0},         {"0.4.9", "0.3.99", 0},
      {"0.4.9", "0.4.10-beta.1", 1}, {"0.4.9", "0.4.9-rc.1", 0},   {"0.4.9-rc.1", "0.4.9", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", 1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", 1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 0},  // numeric identifiers rank lower
      {"0.4.9", "0.4.9+build.7", 0}, {"0.4.9", "0.4.10+x", 1},
      {"0.4.9", "v0.5.0", -1},      {"0.4.9", "0.5", -1},          {"0.4.9", "0.5.0.1", -1},
      {"0.4.9", "0.05.0", -1},      {"0.4.9", "", -1},             {"0.4.9", "0.5.0-", -1},
      {"0.4.9", "0.5.0-01", -1},    {"0.4.9", "0.5.x", -1},
      {"0.4.9", "9999999999999999999.0.0", 1},   // at bound: version
      {"0.4.9", "10000000000000000000.0.0", -1},  // one past: version
      {"0.4.9", "99999999999999999999.0.0", -1},
  };
  for (const Case& c : cases) {
    auto r = is_newer_version(c.running, c.offered);
    if (c.newer < 0) {
      EXPECT_FALSE(r.ok()) << c.offered;
    } else {
      ASSERT_TRUE(r.ok()) << c.offered << ": " << r.error();
      EXPECT_EQ(r.value(), c.newer == 1) << c.running << " -> " << c.offered;
    }
  }
}

TEST(UpdaterExchange, TheReleaseATrustedCommentNames) {
  struct Case {
    const char* comment;
    const char* version;  // nullptr: names none
    const char* kind;
  };
  const Case cases[] = {
      {"orvanta 0.5.0 bin", "0.5.0", "bin"},
      {"orvanta 0.5.0 deb", "0.5.0", "deb"},
      {"orvanta 0.4.8 deb", "0.4.8", "deb"},
      {"orvanta 1.2.3-rc.1+b7 bin", "1.2.3-rc.1+b7", "bin"},
      // The older form names no kind, so it stands for neither.
      {"orvanta 0.5.0", nullptr, nullptr},
      {"orvanta 1.2.3-rc.1+b7", nullptr, nullptr},
      // A kind of neither, or in another spelling.
      {"orvanta 0.5.0 rpm", nullptr, nullptr},
      {"orvanta 0.5.0 DEB", nullptr, nullptr},
      {"orvanta 0.5.0 Bin", nullptr, nullptr},
      {"orvanta 0.5.0 bin deb", nullptr, nullptr},
      {"orvanta 0.5.0 debian", nullptr, nullptr},
      {"orvanta 0.5.0 de", nullptr, nullptr},
      {"orvanta deb 0.5.0", nullptr, nullptr},
      {"orvanta deb", nullptr, nullptr},
      {"orvanta bin", nullptr, nullptr},
      // Exactly that form, nothing around or between.
      {"  Orvanta\t1.2.3-rc.1+b7 bin signed by ci", nullptr, nullptr},
      {"orvanta 0.5.0 bin signed by ci", nullptr, nullptr},
      {"orvanta 0.5.0 deb\tfile:orvanta\tbuild:5", nullptr, nullptr},
      {"orvanta 0.5.0\tdeb", nullptr, nullptr},
      {"ORVANTA 0.5.0 bin", nullptr, nullptr},
      {"orvanta  0.5.0 bin", nullptr, nullptr},
      {"orvanta 0.5.0  bin", nullptr, nullptr},
      {" orvanta 0.5.0 bin", nullptr, nullptr},
      {"orvanta 0.5.0 bin ", nullptr, nullptr},
      {"file:llama-b5.tar.gz\tbuild:5", nullptr, nullptr},
      {"orvanta", nullptr, nullptr},
      {"orvanta ", nullptr, nullptr},
      {"orvanta release deb", nullptr, nullptr},
      {"orvanta v0.5.0 deb", nullptr, nullptr},
      {"orvanta0.5.0 deb", nullptr, nullptr},
      {"orvanta-0.5.0 deb", nullptr, nullptr},
      {"release 0.5.0 bin", nullptr, nullptr},
      {"timestamp:1767225600\tfile:orvanta-0.5.0\thashed", nullptr, nullptr},
      {"t", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    auto r = signed_release(c.comment);
    if (!c.version) {
      EXPECT_EQ(r, std::nullopt);
    } else {
      EXPECT_EQ(r, (SignedRelease{c.version, c.kind}));
      EXPECT_EQ(release_comment(c.version, c.kind), c.comment);
    }
  }
}

TEST(UpdaterExchange, ReleaseRecordsAndWhatTheyOfferThisBuild) {
  struct Case {
    const char* name;
    const char* body;
    const char* url;    // the package chosen; nullptr: no update
    const char* error;  // the check's error text, or nullptr
  };
  const Case cases[] = {
      {"own kind first",
       R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"u-generic","signature":"s1"},
           "linux-x86_64-bin":{"url":"u-bin","signature":"s2"}}})",
       "u-bin", nullptr},
      {"generic key as fallback", R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"u-generic","signature":"s"},
           "linux-x86_64-appimage":{"url":"u-appimage","signature":"s"}}})",
       "u-generic", nullptr},
      {"no key of this build", R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       nullptr, "the platform `linux-x86_64-bin` was not found"},
      {"top-level url and signature", R"({"version":"0.5.0","url":"u-top","signature":"s"})", "u-top", nullptr},
      {"no url", R"({"version":"0.5.0","signature":"s"})", nullptr, "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"0.5.0","url":"u"})", nullptr,
       "the `signature` field was not set on the updater response"},
      {"null url", R"({"version":"0.5.0","url":null,"signature":"s"})", nullptr,
       "the `url` field was not set on the updater response"},
      {"same version", R"({"version":"0.4.9","url":"u","signature":"s"})", nullptr, nullptr},
      {"older version without a package", R"({"version":"0.4.1"})", nullptr, nullptr},
      {"notes and date", R"({"version":"1.0.0","notes":"n","pub_date":"2026-01-02T03:04:05Z","url":"u","signature":"s"})",
       "u", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rel = parse_release(c.body);
    ASSERT_TRUE(rel.ok()) << rel.error();
    auto u = resolve_update(rel.value(), this_build());
    if (c.error) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error(), c.error);
    } else if (!c.url) {
      ASSERT_TRUE(u.ok()) << u.error();
      EXPECT_FALSE(u.value().has_value());
    } else {
      ASSERT_TRUE(u.ok()) << u.error();
      ASSERT_TRUE(u.value().has_value());
      EXPECT_EQ(u.value()->url, c.url);
      EXPECT_EQ(u.value()->current_version, "0.4.9");
    }
  }
  // Each kind takes its own package: a deb copy the Debian package, a bin copy the program file.
  const auto kinds = parse_release(R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"u-generic","signature":"s"},
      "linux-x86_64-bin":{"url":"u-bin","signature":"s"},"linux-x86_64-deb":{"url":"u-deb","signature":"s"}}})");
  ASSERT_TRUE(kinds.ok()) << kinds.error();
  Placeholders deb = this_build();
  deb.bundle_type = "deb";
  EXPECT_EQ(resolve_update(kinds.value(), deb).value()->url, "u-deb");
  EXPECT_EQ(resolve_update(kinds.value(), this_build()).value()->url, "u-bin");

  auto full = resolve_update(parse_release(cases[9].body).value(), this_build()).value().value();
  EXPECT_EQ(full.body, "n");
  EXPECT_EQ(full.date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(full.version, "1.0.0");

  const char* refused[] = {
      R"({"notes":"n"})",
      R"({"version":"0.5.0","version":"0.6.0"})",
      R"({"version":5})",
      R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":"0.5.0","platforms":[]})",
      R"([])",
      "not json",
      "",
  };
  for (const char* body : refused) EXPECT_FALSE(parse_release(body).ok()) << body;
}

TEST(UpdaterExchange, ProgressComesAtMostEveryHundredMilliseconds) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ProgressThrottle th(t0, kProgressInterval);
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
    std::optional<std::uint64_t> reported;
  };
  const Step steps[] = {
      {0ms, 10, std::nullopt},  {50ms, 10, std::nullopt}, {99ms, 10, std::nullopt}, {100ms, 5, 35},
      {150ms, 7, std::nullopt}, {200ms, 0, 7},            {250ms, 0, std::nullopt}, {400ms, 0, std::nullopt},
      {401ms, 3, 3},            {420ms, 9, std::nullopt},
  };
  for (const Step& s : steps) EXPECT_EQ(th.add(s.bytes, t0 + s.at), s.reported) << s.at.count();
  EXPECT_EQ(th.flush(), 9u);
  EXPECT_EQ(th.flush(), std::nullopt);

  EXPECT_EQ(started_event(42), (json::json{{"event", "Started"}, {"data", {{"contentLength", 42}}}}));
  EXPECT_EQ(started_event(std::nullopt), json::json::parse(R"({"event":"Started","data":{"contentLength":null}})"));
  EXPECT_EQ(progress_event(7), json::json::parse(R"({"event":"Progress","data":{"chunkLength":7}})"));
  EXPECT_EQ(finished_event(), json::json::parse(R"({"event":"Finished","data":{}})"));
}

// ---------------------------------------------------------------------------------------------
// The exchange with the fake platform, and the installation into a program file of the test.

class EventLog {
 public:
  void add(const json::json& e) {
    std::lock_guard g(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard g(mu_);
    events_.clear();
  }
  std::vector<json::json> all() const {
    std::lock_guard g(mu_);
    return events_;
  }
  bool wait_for(std::string_view kind, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const json::json& e) { return e["event"] == kind; });
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<json::json> events_;
};

constexpr std::string_view kOldProgram = "#!/bin/sh\necho old program\n";

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    exe = dir.path() / "orvanta";
    EXPECT_TRUE(util::atomic_write(exe, kOldProgram, 0751).ok());
    // The kernel's link to the running program: the program file of the test.
    fs::create_symlink(exe, self);
    // A frozen clock: every progress report waits for the end, so the events are exact.
    util::set_clock(std::make_shared<util::TestClock>());
  }
  ~UpdaterTest() override {
    runtime.shutdown();
    util::set_clock(nullptr);
  }

  std::unique_ptr<Updater> make_updater(std::string key, std::function<void(Settings&)> adjust = nullptr) {
    Settings s;
    s.endpoint = platform.api_base() + std::string(kEndpointPath);
    s.placeholders = build_placeholders();
    s.public_key = std::move(key);
    s.executable = exe;
    s.self_link = self;
    if (adjust) adjust(s);
    return std::make_unique<Updater>(std::move(s), [this](const json::json& e) { events.add(e); });
  }

  // The endpoint offers `version` with a package at /pkg/<version> whose answer is `package`.
  void offer(const std::string& version, Response package, const std::string& minisig) {
    const std::string path = "/pkg/orvanta-" + version;
    platform.http().route("GET", path, std::move(package));
    json::json rel = {{"version", version},
                      {"notes", "fixes"},
                      {"pub_date", "2026-03-01T00:00:00Z"},
                      {"platforms",
                       {{"linux-x86_64", {{"url", platform.http().url(path)}, {"signature", util::base64_encode(minisig)}}}}}};
    platform.route("GET", "/supplier-client/updater", Response::json(200, rel.dump()));
  }
  static Response package_answer(std::string bytes) {
    return Response::text(200, std::move(bytes), "application/octet-stream");
  }

  Result<json::ordered_json> check(Updater& u) { return runtime.block_on(u.check()); }
  Status<> install(Updater& u, std::uint64_t rid) { return runtime.block_on(u.download_and_install(rid)); }
  std::uint64_t checked_rid(Updater& u) {
    auto r = check(u);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok() || !r.value().is_object()) return 0;
    return r.value()["rid"].get<std::uint64_t>();
  }

  std::string program() const { return util::read_file(exe).value(); }
  bool staging_left() const { return fs::exists(dir.path() / ".orvanta.update"); }

  testing::FakePlatform platform{{.tls = true}};
  testing::TempDir dir;
  testing::MinisignTool signer;
  EventLog events;
  fs::path exe;
  const fs::path self = dir.path() / "self";
  util::Runtime runtime{2, 2};
  const std::string new_program = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return test::elf_file(s);
  }();
};

TEST_F(UpdaterTest, TheCheckAsksForThisBuildAndTakes204AsNoUpdate) {
  platform.route("GET", "/supplier-client/updater", Response::text(204, ""));
  auto u = make_updater(signer.public_key_setting());
  auto r = check(*u);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  auto rq = platform.requests_to("GET", "/supplier-client/updater");
  ASSERT_EQ(rq.size(), 1u);
  EXPECT_EQ(rq[0].query, "target=linux&arch=x86_64&current_version=0.4.9&bundle_type=bin");
  EXPECT_EQ(rq[0].header("Accept"), "application/json");
}

TEST_F(UpdaterTest, CheckAnswers) {
  struct Case {
    const char* name;
    Response answer;
    const char* error;  // nullptr: no error
    bool update;
  };
  const std::string pkg = platform.http().url("/pkg/x");
  const Case cases[] = {
      {"500", Response::json(500, R"({"version":"0.5.0","url":"u","signature":"s"})"),
       "update endpoint did not respond with a successful status code", false},
      {"404", Response::text(404, "no"), "update endpoint did not respond with a successful status code", false},
      {"302 without a location", Response::text(302, ""), "update endpoint did not respond with a successful status code",
       false},
      {"not newer", Response::json(200, R"({"version":"0.4.9","url":"u","signature":"s"})"), nullptr, false},
      {"platform key", Response::json(200, R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"),
       nullptr, true},
      {"no platform key", Response::json(200, R"({"version":"0.5.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"),
       "the platform `linux-x86_64-bin` was not found", false},
      {"no url", Response::json(200, R"({"version":"0.5.0","signature":"s"})"),
       "the `url` field was not set on the updater response", false},
      {"no signature", Response::json(200, R"({"version":"0.5.0","url":"u"})"),
       "the `signature` field was not set on the updater response", false},
      {"not a record", Response::json(200, R"({"version":[]})"), "不是有效的版本记录", false},
      {"malformed version", Response::json(200, R"({"version":"v0.5","url":"u","signature":"s"})"), "版本号 `v0.5` 无效",
       false},
  };
  auto u = make_updater(signer.public_key_setting());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.route("GET", "/supplier-client/updater", c.answer);
    auto r = check(*u);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().is_object(), c.update) << r.value().dump();
  }
  // The page's record: every key, in this order.
  platform.route("GET", "/supplier-client/updater",
                 Response::json(200, R"({"version":"0.5.0","notes":"fixes","url":"u","signature":"s"})"));
  auto r1 = check(*u);
  auto r2 = check(*u);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1.value().dump(),
            R"({"rid":2,"currentVersion":"0.4.9","version":"0.5.0","date":null,"body":"fixes","bundleType":"bin"})");
  EXPECT_EQ(r2.value()["rid"], 3);  // every offer has its own handle
}

TEST_F(UpdaterTest, AVerifiedUpdateReplacesTheProgramFile) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "pre-hashed signature");
    ASSERT_TRUE(util::atomic_write(exe, kOldProgram, 0751).ok());
    events.clear();
    offer("0.5.0", package_answer(new_program), signer.sign(new_program, "orvanta 0.5.0 bin", legacy));
    auto u = make_updater(signer.public_key_setting());
    const std::uint64_t rid = checked_rid(*u);
    auto st = install(*u, rid);
    ASSERT_TRUE(st.ok()) << st.error();

    EXPECT_EQ(program(), new_program);
    struct stat sb {};
    ASSERT_EQ(::stat(exe.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0751u);  // the old file's mode
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(u->installed(), exe);  // a restart starts this file
    EXPECT_EQ(platform.http().requests_to("GET", "/pkg/orvanta-0.5.0").back().header("Accept"),
              "application/octet-stream");

    // Started with the length, progress adding up to it, Finished last.
    auto ev = events.all();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front(), started_event(new_program.size()));
    EXPECT_EQ(ev.back(), finished_event());
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
      EXPECT_EQ(ev[i]["event"], "Progress");
      sum += ev[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, new_program.size());
    // The frozen clock holds every report back to the end: one report of everything.
    EXPECT_EQ(ev.size(), 3u);

    // Installed once; the handle is spent.
    auto again = install(*u, rid);
    ASSERT_FALSE(again.ok());
  }
}

TEST_F(UpdaterTest, AnUnannouncedLengthStartsWithoutOne) {
  Response chunked;
  chunked.pieces = {{new_program.substr(0, 1000)}, {new_program.substr(1000)}};
  chunked.headers = {{"Content-Type", "application/octet-stream"}};
  offer("0.5.0", chunked, signer.sign(new_program, "orvanta 0.5.0 bin"));
  auto u = make_updater(signer.public_key_setting());
  auto st = install(*u, checked_rid(*u));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(events.all().front(), started_event(std::nullopt));
  EXPECT_EQ(program(), new_program);
}

TEST_F(UpdaterTest, RefusedUpdatesKeepTheOldProgram) {
  ASSERT_TRUE(signer.ok());
  testing::MinisignTool other;
  std::string tampered = new_program;
  tampered[100] ^= 0x20;
  const std::string good_sig = signer.sign(new_program, "orvanta 0.5.0 bin");
  // Signed for 0.4.8, its comment then changed to name the version offered.
  std::string comment_changed = signer.sign(new_program, "orvanta 0.4.8 bin");
  comment_changed.replace(comment_changed.find("orvanta 0.4.8 bin"), 17, "orvanta 0.5.0 bin");
  Response cut = package_answer(new_program);
  cut.partial_body = new_program.size() / 2;  // the connection ends half-way
  const std::string other_key = "签名密钥 " + other.key_id_text();
  const std::string deb = test::deb_file();
  const std::string script = "#!/bin/sh\necho new program\n";
  const std::string arm64 = test::elf_file("code", {.machine = 183});

  struct Case {
    const char* name;
    std::string key;
    Response package;
    std::string minisig;  // the .minisig text; sent in base64
    bool bad_base64;
    const char* error;
    bool downloads;           // whether the package is fetched at all
    bool other_kind = false;  // the state tells the page that trying again cannot help
  };
  const Case cases[] = {
      {"empty key", "", package_answer(new_program), good_sig, false, "更新公钥无效", false},
      {"malformed key", "RWQ" + signer.public_key_setting().substr(3, 60), package_answer(new_program), good_sig, false,
       "更新公钥无效", false},
      {"signed by another key", signer.public_key_setting(), package_answer(new_program),
       other.sign(new_program, "orvanta 0.5.0 bin"), false, other_key.c_str(), false},
      {"signed as another version", signer.public_key_setting(), package_answer(new_program),
       signer.sign(new_program, "orvanta 0.4.8 bin"), false, "版本 0.4.8 与提供的版本 0.5.0 不符", false},
      {"signed as another version, legacy", signer.public_key_setting(), package_answer(new_program),
       signer.sign(new_program, "orvanta 0.5.0-rc.1 bin", true), false, "版本 0.5.0-rc.1 与提供的版本 0.5.0 不符", false},
      // Under the one key a release may sign both with: an engine package's signature, or
      // minisign's own comment, never stands for the program.
      {"signed as an engine package", signer.public_key_setting(), package_answer(new_program),
       signer.sign(new_program, "file:orvanta\tbuild:5"), false, "可信注释不是 “orvanta 0.5.0 bin”", false},
      {"minisign's own comment", signer.public_key_setting(), package_answer(new_program),
       signer.sign(new_program, "timestamp:1767225600\tfile:orvanta\thashed"), false, "可信注释不是 “orvanta 0.5.0 bin”",
       false},
      {"the version with more words", signer.public_key_setting(), package_answer(new_program),
       signer.sign(new_program, "orvanta 0.5.0 (ci)"), false, "可信注释不是 “orvanta 0.5.0 bin”", false},
      // The comment names the kind of package it signs: the older form without one, or the
      // Debian package's, never installs as the program file.
      {"the form without a kind", signer.public_key_setting(), package_answer(new_program),
       signer.sign(new_program, "orvanta 0.5.0"), false, "可信注释不是 “orvanta 0.5.0 bin”", false},
      {"signed as the Debian package", signer.public_key_setting(), package_answer(new_program),
       signer.sign(new_program, "orvanta 0.5.0 deb"), false,
       "更新服务器为 v0.5.0 提供的是 Debian 软件包，而本机的程序是直接运行的程序文件，这个安装包不适用于本机，"
       "重试也无法安装。请到 Orvanta 的下载页面下载 v0.5.0 的程序文件",
       false, true},
      // What the bytes are, whatever the signature says.
      {"a Debian package signed as the program file", signer.public_key_setting(), package_answer(deb),
       signer.sign(deb, "orvanta 0.5.0 bin"), false, "不是本程序需要的 x86-64 程序文件（这是一个 Debian 软件包", true},
      {"a script signed as the program file", signer.public_key_setting(), package_answer(script),
       signer.sign(script, "orvanta 0.5.0 bin"), false, "不是 ELF 程序文件", true},
      {"an arm64 program signed as the program file", signer.public_key_setting(), package_answer(arm64),
       signer.sign(arm64, "orvanta 0.5.0 bin"), false, "机器类型 183", true},
      {"tampered package", signer.public_key_setting(), package_answer(tampered), good_sig, false, "文件与签名不符",
       true},
      {"tampered trusted comment", signer.public_key_setting(), package_answer(new_program), comment_changed, false,
       "可信注释", true},
      {"signature not base64", signer.public_key_setting(), package_answer(new_program), good_sig, true,
       "签名格式无效", false},
      {"package missing", signer.public_key_setting(), Response::text(404, "gone"), good_sig, false,
       "HTTP 状态码 404", true},
      {"interrupted download", signer.public_key_setting(), cut, good_sig, false, "下载中断", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.http().clear_requests();
    offer("0.5.0", c.package, c.minisig);
    if (c.bad_base64) {
      json::json rel = {{"version", "0.5.0"},
                        {"url", platform.http().url("/pkg/orvanta-0.5.0")},
                        {"signature", util::base64_encode(c.minisig).substr(1)}};
      platform.route("GET", "/supplier-client/updater", Response::json(200, rel.dump()));
    }
    auto u = make_updater(c.key);
    auto st = install(*u, checked_rid(*u));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_TRUE(has_chinese(st.error())) << st.error();
    EXPECT_EQ(program(), kOldProgram);
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(u->installed(), std::nullopt);
    EXPECT_EQ(platform.http().requests_to("GET", "/pkg/orvanta-0.5.0").size(), c.downloads ? 1u : 0u);
    EXPECT_EQ(u->state().other_kind, c.other_kind);
    EXPECT_EQ(state_json(u->state())["otherKind"], c.other_kind);
  }
}

TEST_F(UpdaterTest, OneInstallAtATimeAndAFailedOneCanBeRetried) {
  auto gate = std::make_shared<testing::Gate>();
  Response held = package_answer(new_program);
  held.partial_body = 4096;
  held.after_partial = Response::After::Stall;
  held.stall_gate = gate;
  offer("0.5.0", held, signer.sign(new_program, "orvanta 0.5.0 bin"));
  auto u = make_updater(signer.public_key_setting());
  const std::uint64_t rid = checked_rid(*u);

  auto first = std::async(std::launch::async, [&] { return install(*u, rid); });
  ASSERT_TRUE(events.wait_for("Started"));
  // While the first download runs, a second install is refused and touches nothing.
  auto second = install(*u, rid);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("已有更新正在安装"), std::string::npos) << second.error();
  EXPECT_EQ(platform.http().requests_to("GET", "/pkg/orvanta-0.5.0").size(), 1u);
  EXPECT_TRUE(staging_left());  // the first one's file, still being written

  gate->open();  // the connection closes half-way: the first install fails
  auto st = first.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(program(), kOldProgram);
  EXPECT_FALSE(staging_left());

  // The page's "retry" uses the same handle.
  platform.http().route("GET", "/pkg/orvanta-0.5.0", package_answer(new_program));
  auto retry = install(*u, rid);
  ASSERT_TRUE(retry.ok()) << retry.error();
  EXPECT_EQ(program(), new_program);
}

TEST_F(UpdaterTest, AnInstallCancelledMidDownloadKeepsTheOldProgram) {
  auto gate = std::make_shared<testing::Gate>();
  Response held = package_answer(new_program);
  held.partial_body = 4096;
  held.after_partial = Response::After::Stall;
  held.stall_gate = gate;
  offer("0.5.0", held, signer.sign(new_program, "orvanta 0.5.0 bin"));
  auto u = make_updater(signer.public_key_setting());
  const std::uint64_t rid = checked_rid(*u);

  boost::asio::cancellation_signal cancel;
  std::promise<Status<>> done;
  // On a strand of its own, as every spawned task runs; the cancel is emitted there too.
  const util::Executor strand = util::serial_executor(runtime.executor());
  boost::asio::co_spawn(strand, u->download_and_install(rid),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Status<> st) {
                          if (e) st = err_text("exception");
                          done.set_value(std::move(st));
                        }));
  ASSERT_TRUE(events.wait_for("Started"));
  ASSERT_TRUE(staging_left());
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(f.get().ok());
  gate->open();
  EXPECT_EQ(program(), kOldProgram);
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(u->installed(), std::nullopt);
}

TEST_F(UpdaterTest, UnknownHandlesAndStaleStagingFiles) {
  auto u = make_updater(signer.public_key_setting());
  auto st = install(*u, 77);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("请重新检查更新"), std::string::npos) << st.error();

  // A file left by a run that ended half-way does not stand in the way.
  ASSERT_TRUE(util::atomic_write(dir.path() / ".orvanta.update", "half", 0600).ok());
  offer("0.5.0", package_answer(new_program), signer.sign(new_program, "orvanta 0.5.0 bin"));
  auto ok = install(*u, checked_rid(*u));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(program(), new_program);
  EXPECT_FALSE(staging_left());
}

TEST_F(UpdaterTest, TheCheckOfAnHttpsEndpointStaysOnHttps) {
  testing::HttpServer plain;
  const json::json record = {{"version", "0.5.0"}, {"url", platform.http().url("/pkg/x")}, {"signature", "s"}};
  plain.route("GET", "/record", Response::json(200, record.dump()));
  platform.http().route("GET", "/record", Response::json(200, record.dump()));
  auto u = make_updater(signer.public_key_setting());

  // To plain http: refused, and the plain address never asked.
  platform.route("GET", "/supplier-client/updater", Response::redirect(302, plain.url("/record")));
  auto r = check(*u);
  ASSERT_FALSE(r.ok()) << r.value().dump();
  EXPECT_NE(r.error().find("非 https 地址"), std::string::npos) << r.error();
  EXPECT_EQ(plain.request_count(), 0u);

  // To https: followed.
  platform.route("GET", "/supplier-client/updater", Response::redirect(302, platform.http().url("/record")));
  auto followed = check(*u);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed.value()["version"], "0.5.0");
}

// The platform chooses where the check goes next: a redirect to a service of this machine's or
// its networks is refused before any connection to it, with a text saying so.
TEST_F(UpdaterTest, TheCheckFollowsNoRedirectInward) {
  testing::HttpServer inward({.tls = true, .address = "127.0.0.2"});
  inward.route("GET", "/secret", Response::json(200, R"({"version":"0.5.0","url":"u","signature":"s"})"));
  platform.route("GET", "/supplier-client/updater", Response::redirect(302, inward.url("/secret")));
  auto u = make_updater(signer.public_key_setting());
  auto r = check(*u);
  ASSERT_FALSE(r.ok()) << r.value().dump();
  EXPECT_EQ(r.error(), "更新检查被引向本机或内网地址，已拒绝");
  EXPECT_EQ(inward.connection_count(), 0u);
  EXPECT_EQ(platform.requests_to("GET", "/supplier-client/updater").size(), 1u);
}

// The record names the package's address: https only, and never a service of this machine's
// other than the API base's own address and port, directly or by a redirect.
TEST_F(UpdaterTest, ThePackageComesOverHttpsOnly) {
  testing::HttpServer plain;
  plain.route("GET", "/pkg", package_answer(new_program));
  platform.http().route("GET", "/to-plain", Response::redirect(302, plain.url("/pkg")));
  testing::HttpServer local({.tls = true});  // a service of the user's on another loopback port
  local.route("GET", "/pkg", package_answer(new_program));
  platform.http().route("GET", "/to-local", Response::redirect(302, local.url("/pkg")));
  const char* const inward = "下载更新包失败：媒体地址指向本机或内网，已拒绝";
  struct Case {
    const char* name;
    std::string url;
    const char* error;
  };
  const Case cases[] = {
      {"a plain http address", plain.url("/pkg"), "须为 https 地址"},
      {"redirected to plain http", platform.http().url("/to-plain"), "转到了非 https 地址"},
      {"an inward address", local.url("/pkg"), inward},
      {"redirected to an inward address", platform.http().url("/to-local"), inward},
  };
  auto u = make_updater(signer.public_key_setting());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::json rel = {{"version", "0.5.0"},
                            {"url", c.url},
                            {"signature", util::base64_encode(signer.sign(new_program, "orvanta 0.5.0 bin"))}};
    platform.route("GET", "/supplier-client/updater", Response::json(200, rel.dump()));
    auto st = install(*u, checked_rid(*u));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_EQ(plain.request_count(), 0u);
    EXPECT_EQ(local.connection_count(), 0u);
    EXPECT_EQ(program(), kOldProgram);
    EXPECT_FALSE(staging_left());
  }
}

TEST_F(UpdaterTest, APackageLargerThanTheCeilingIsRefused) {
  Response chunked;
  chunked.pieces = {{new_program.substr(0, 1000)}, {new_program.substr(1000)}};
  chunked.headers = {{"Content-Type", "application/octet-stream"}};
  struct Case {
    const char* name;
    Response package;
    std::uint64_t ceiling;
    bool installs;
  };
  const Case cases[] = {
      {"announced length above the ceiling", package_answer(new_program), new_program.size() - 1, false},  // one past: url
      {"unannounced length past the ceiling", chunked, new_program.size() - 1, false},
      {"announced length at the ceiling", package_answer(new_program), new_program.size(), true},  // at bound: url
      {"unannounced length at the ceiling", chunked, new_program.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(util::atomic_write(exe, kOldProgram, 0751).ok());
    events.clear();
    offer("0.5.0", c.package, signer.sign(new_program, "orvanta 0.5.0 bin"));
    auto u = make_updater(signer.public_key_setting(), [&](Settings& s) { s.max_package_bytes = c.ceiling; });
    auto st = install(*u, checked_rid(*u));
    EXPECT_FALSE(staging_left());
    if (c.installs) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(program(), new_program);
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("更新包过大"), std::string::npos) << st.error();
    EXPECT_EQ(program(), kOldProgram);
  }
}

TEST_F(UpdaterTest, ATricklingDownloadFailsBelowTheFloorRate) {
  // One byte every 200 ms, for longer than any wait here; the floor is 64 KiB/s over 1 s.
  Response trickle;
  trickle.headers = {{"Content-Type", "application/octet-stream"}};
  for (int i = 0; i < 600; ++i) trickle.pieces.push_back({std::string(1, 'x'), std::chrono::milliseconds(200)});
  offer("0.5.0", trickle, signer.sign(new_program, "orvanta 0.5.0 bin"));
  auto u = make_updater(signer.public_key_setting(), [](Settings& s) {
    s.min_download_rate = 64 * 1024;
    s.rate_window = std::chrono::seconds(1);
  });
  const std::uint64_t rid = checked_rid(*u);
  auto st = install(*u, rid);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("速度过慢（1 秒内低于 64 KiB/s）"), std::string::npos) << st.error();
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(program(), kOldProgram);
}

TEST_F(UpdaterTest, TheUserCancelsADownloadAndCanInstallAgain) {
  auto gate = std::make_shared<testing::Gate>();
  Response held = package_answer(new_program);
  held.partial_body = 4096;
  held.after_partial = Response::After::Stall;
  held.stall_gate = gate;
  offer("0.5.0", held, signer.sign(new_program, "orvanta 0.5.0 bin"));
  // No floor rate that could end the stalled download in the cancel's stead.
  auto u = make_updater(signer.public_key_setting(), [](Settings& s) { s.rate_window = std::chrono::hours(1); });
  const std::uint64_t rid = checked_rid(*u);
  EXPECT_FALSE(u->cancel(rid));  // nothing runs yet

  auto first = std::async(std::launch::async, [&] { return install(*u, rid); });
  ASSERT_TRUE(events.wait_for("Started"));
  ASSERT_TRUE(staging_left());
  EXPECT_FALSE(u->cancel(rid + 1));  // another offer's handle
  EXPECT_TRUE(u->cancel(rid));
  // The install ends while the package still stalls.
  const bool ended = testing::wait_until([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  gate->open();
  ASSERT_TRUE(ended);
  auto st = first.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), kCancelledText);
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(program(), kOldProgram);
  EXPECT_FALSE(u->cancel(rid));

  // The guard is free again: the same offer installs.
  platform.http().route("GET", "/pkg/orvanta-0.5.0", package_answer(new_program));
  auto again = install(*u, rid);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(program(), new_program);
}

TEST_F(UpdaterTest, AStagingFileAKilledRunLeftGoesAtStartUp) {
  ASSERT_TRUE(util::atomic_write(dir.path() / ".orvanta.update", "half a package", 0600).ok());
  auto u = make_updater(signer.public_key_setting());
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(program(), kOldProgram);
}

// A program file whose folder the user may not write is never renamed over: the update is refused
// before its download, with a text that says why and what to do.
TEST_F(UpdaterTest, AProgramFileTheUserCannotReplaceIsRefusedBeforeItsDownload) {
  for (mode_t mode : {mode_t(0555), mode_t(0666)}) {
    SCOPED_TRACE(mode);
    platform.http().clear_requests();
    offer("0.5.0", package_answer(new_program), signer.sign(new_program, "orvanta 0.5.0 bin"));
    auto u = make_updater(signer.public_key_setting());
    const std::uint64_t rid = checked_rid(*u);
    ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
    auto st = install(*u, rid);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), fmt::format("当前用户无权替换程序文件 {}（程序所在的文件夹不允许当前用户写入），无法在此自动更新。"
                                      "请用安装这份程序的方式安装新版本（例如请管理员安装），或把程序放到自己有写入权限的"
                                      "文件夹后重试",
                                      exe.string()));
    EXPECT_EQ(platform.http().requests_to("GET", "/pkg/orvanta-0.5.0").size(), 0u);
    EXPECT_EQ(program(), kOldProgram);
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(u->installed(), std::nullopt);
  }
}

// A deb copy's fixture: the downloads folder, the client's private folder, and a stand-in for
// the elevation program that records what it was given (its arguments in seen/args, a copy of
// the package in seen/package) and ends with the status asked.
class DebUpdaterTest : public UpdaterTest {
 protected:
  DebUpdaterTest() { fs::create_directories(seen); }

  void stand_in(int status) {
    ASSERT_TRUE(util::atomic_write(elevate,
                                   fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}/args'\ncp \"$4\" '{0}/package'\n"
                                               "exit {1}\n",
                                               seen.string(), status),
                                   0755)
                    .ok());
  }
  void reset_seen() {
    fs::remove_all(seen);
    fs::create_directories(seen);
  }
  std::unique_ptr<Updater> make_deb_updater(std::string elevation = "") {
    return make_updater(signer.public_key_setting(), [&](Settings& s) {
      s.placeholders.bundle_type = "deb";
      s.downloads_dir = downloads;
      s.private_dir = private_dir;
      s.elevate = elevation.empty() ? elevate.string() : elevation;
    });
  }
  const fs::path downloads = dir.path() / "home" / "Downloads";
  const fs::path private_dir = dir.path() / "data" / "updates";
  const fs::path seen = dir.path() / "seen";
  const fs::path elevate = dir.path() / "elevate";
  const std::string package_bytes = test::deb_file();
};

// A deb copy hands the verified package to the package manager through the elevation program;
// the program file is never touched, and the package stays in the downloads folder, with the
// command that installs it, where no prompt could be had or the installation failed.
TEST_F(DebUpdaterTest, ADebCopyInstallsTheVerifiedPackageThroughTheElevationProgram) {
  const fs::path package = downloads / "orvanta_0.5.0_amd64.deb";
  struct Case {
    const char* name;
    int status;             // the stand-in's exit status; -1: no elevation program
    std::string error;      // empty: installed
    bool package_kept;
  };
  const Case cases[] = {
      {"installed", 0, "", false},
      {"the prompt dismissed", 126, "系统授权已取消，更新未安装", true},
      {"no authorization", 127, "未能取得系统授权（没有可用的授权窗口，或授权未通过），更新未安装", true},
      {"the package manager failed", 100, "系统软件包管理器未能安装更新（退出状态 100）", true},
      {"no elevation program", -1, "本机没有系统授权程序 {}，无法弹出授权窗口，更新未安装", true},
  };
  const fs::path missing = dir.path() / "no-such-program";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads);
    reset_seen();
    stand_in(c.status);
    offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
    auto u = make_deb_updater(c.status < 0 ? missing.string() : "");
    auto st = install(*u, checked_rid(*u));
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(u->installed(), exe);  // the restart starts the program the package put there
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), fmt::format(fmt::runtime(c.error), missing.string()));
      EXPECT_EQ(u->installed(), std::nullopt);
    }
    if (c.status >= 0) {
      // Root is handed the copy in the private folder.
      EXPECT_EQ(util::read_file(seen / "args").value(),
                fmt::format("{}\ninstall\n--yes\n{}\n", kPackageManager, (private_dir / package.filename()).string()));
      EXPECT_EQ(util::read_file(seen / "package").value(), package_bytes);  // the verified package
    }
    EXPECT_EQ(fs::exists(package), c.package_kept);
    // The page is given the kept package and the command that installs it, not the text.
    const UpdateState state = u->state();
    EXPECT_EQ(state.kept.has_value(), c.package_kept);
    // Only a missing program means no prompt can come: the page offers the command alone.
    EXPECT_EQ(state_json(state)["noPrompt"], c.status < 0);
    if (c.package_kept) {
      EXPECT_EQ(util::read_file(package).value(), package_bytes);
      ASSERT_TRUE(state.kept);
      EXPECT_EQ(state.kept->path, package);
      EXPECT_EQ(state.kept->version, "0.5.0");
      EXPECT_EQ(state_json(state)["keptPackage"]["command"], "sudo apt install " + package.string());
    }
    EXPECT_FALSE(fs::exists(downloads / ".orvanta-update.deb.part"));
    EXPECT_TRUE(fs::is_empty(private_dir));  // the copy goes once handed
    EXPECT_EQ(program(), kOldProgram);
  }

  // A package whose signature does not verify reaches no package manager and is not kept.
  fs::remove_all(downloads);
  reset_seen();
  stand_in(0);
  std::string tampered = package_bytes;
  tampered[100] ^= 0x20;
  offer("0.5.0", package_answer(tampered), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
  auto u = make_deb_updater();
  auto st = install(*u, checked_rid(*u));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("文件与签名不符"), std::string::npos) << st.error();
  EXPECT_FALSE(fs::exists(seen / "args"));
  EXPECT_TRUE(fs::is_empty(downloads));
}

// Without the elevation program no prompt can come: the page is told so, and offers the
// command alone. The same judgement brings the prompt back once the program is there.
TEST_F(DebUpdaterTest, NoPromptIsOfferedUntilTheElevationProgramIsThere) {
  const fs::path package = downloads / "orvanta_0.5.0_amd64.deb";
  const fs::path later = dir.path() / "later" / "pkexec";
  offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
  auto u = make_deb_updater(later.string());
  EXPECT_TRUE(u->state().no_prompt);  // known before any attempt, for the offer's words
  auto st = install(*u, checked_rid(*u));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), fmt::format("本机没有系统授权程序 {}，无法弹出授权窗口，更新未安装", later.string()));
  UpdateState state = u->state();
  ASSERT_TRUE(state.kept);
  EXPECT_TRUE(state.no_prompt);
  ASSERT_FALSE(runtime.block_on(u->install_kept()).ok());  // refused the same way, the package kept
  EXPECT_TRUE(fs::exists(package));

  stand_in(0);  // the elevation program installed later: it installs
  fs::create_directories(later.parent_path());
  fs::copy_file(elevate, later);
  state = u->state();
  EXPECT_FALSE(state.no_prompt);
  EXPECT_EQ(state_json(state)["noPrompt"], false);
  ASSERT_TRUE(runtime.block_on(u->install_kept()).ok());
  EXPECT_EQ(util::read_file(seen / "package").value(), package_bytes);
  EXPECT_EQ(platform.http().requests_to("GET", "/pkg/orvanta-0.5.0").size(), 1u);

  // A bin copy is never told so: it asks nobody.
  auto bin = make_updater(signer.public_key_setting(), [&](Settings& s) { s.elevate = (dir.path() / "none").string(); });
  EXPECT_FALSE(bin->state().no_prompt);
}

// A deb copy takes only what its comment and its own bytes say is the Debian package of orvanta
// at the version offered: the program file, another package, another version, a control archive
// compressed layer within layer reach no package manager and are not kept.
TEST_F(DebUpdaterTest, ADebCopyTakesOnlyItsOwnPackage) {
  const auto deb_with = [](std::string_view package, std::string_view version) {
    test::DebParts p;
    p.control = test::control_text(package, version);
    return test::deb_file(p);
  };
  // Its control archive compressed again and again inside its one zstd layer.
  const std::string nested = [] {
    test::DebParts p;
    p.filter = "zst";
    p.control_archive = test::layered(test::control_tar_of(p), "zst", 24);
    return test::deb_file(p);
  }();
  struct Case {
    const char* name;
    std::string bytes;
    const char* comment;
    const char* error;
    bool downloads;
    bool other_kind = false;  // the state tells the page that trying again cannot help
  };
  const Case cases[] = {
      {"the program file signed as the package", new_program, "orvanta 0.5.0 deb",
       "不是本程序需要的 orvanta 0.5.0 的 Debian 软件包（这是一个程序文件，不是 Debian 软件包）", true},
      {"another package", deb_with("orvanta-helper", "0.5.0"), "orvanta 0.5.0 deb", "软件包名是 “orvanta-helper”", true},
      {"another version", deb_with("orvanta", "0.4.8"), "orvanta 0.5.0 deb", "软件包版本是 “0.4.8”", true},
      {"a control archive of 24 zstd layers", nested, "orvanta 0.5.0 deb",
       "控制信息成员 control.tar.zst 中还套着一层 zstd 压缩", true},
      {"signed as the program file", package_bytes, "orvanta 0.5.0 bin",
       "更新服务器为 v0.5.0 提供的是程序文件，而本机的程序是用 Debian 软件包安装的，这个安装包不适用于本机，"
       "重试也无法安装。请到 Orvanta 的下载页面下载 v0.5.0 的 Debian 软件包（orvanta_0.5.0_amd64.deb）安装",
       false, true},
      {"signed without a kind", package_bytes, "orvanta 0.5.0", "可信注释不是 “orvanta 0.5.0 deb”", false},
  };
  stand_in(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.http().clear_requests();
    fs::remove_all(downloads);
    reset_seen();
    offer("0.5.0", package_answer(c.bytes), signer.sign(c.bytes, c.comment));
    auto u = make_deb_updater();
    auto st = install(*u, checked_rid(*u));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_EQ(platform.http().requests_to("GET", "/pkg/orvanta-0.5.0").size(), c.downloads ? 1u : 0u);
    EXPECT_FALSE(fs::exists(seen / "args"));
    EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
    EXPECT_EQ(program(), kOldProgram);
    EXPECT_EQ(u->installed(), std::nullopt);
    EXPECT_EQ(u->state().other_kind, c.other_kind);
  }

  // What the state says of a refused kind holds until the next installation is tried.
  offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 bin"));
  auto u = make_deb_updater();
  ASSERT_FALSE(install(*u, checked_rid(*u)).ok());
  ASSERT_TRUE(u->state().other_kind);
  offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
  ASSERT_TRUE(install(*u, checked_rid(*u)).ok());
  EXPECT_FALSE(u->state().other_kind);
}

// Root's package manager reads the package by its path: it waits in the downloads folder only
// when nobody but the user or root can change that folder or any above it; else in the client's
// private folder, made the user's alone, which the kept package's command then names.
TEST_F(DebUpdaterTest, ThePackageWaitsOnlyWhereNobodyElseCanWrite) {
  const fs::path parent = downloads.parent_path();
  struct Case {
    const char* name;
    mode_t downloads_mode;  // 0: not there
    mode_t parent_mode;
    bool in_downloads;
  };
  const Case cases[] = {
      {"the user's own", 0755, 0700, true},
      {"missing: made", 0, 0700, true},
      {"open to all", 0777, 0700, false},
      {"group-writable and setgid", 02775, 0700, false},
      {"group-writable", 0775, 0700, false},
      {"others may write", 0757, 0700, false},
      {"under a folder others may write", 0755, 0777, false},
      {"to be made under a folder others may write", 0, 0777, false},
  };
  stand_in(127);  // no authorization: the package stays where it was put, named in the text
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads);
    fs::remove_all(private_dir.parent_path());
    reset_seen();
    fs::create_directories(parent);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    if (c.downloads_mode) {
      fs::create_directories(downloads);
      ASSERT_EQ(::chmod(downloads.c_str(), c.downloads_mode), 0);
    }
    offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
    auto u = make_deb_updater();
    auto st = install(*u, checked_rid(*u));
    ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
    const fs::path package = (c.in_downloads ? downloads : private_dir) / "orvanta_0.5.0_amd64.deb";
    ASSERT_FALSE(st.ok());
    // The page is given the package where it waits, and the command naming that path.
    const UpdateState state = u->state();
    ASSERT_TRUE(state.kept);
    EXPECT_EQ(state.kept->path, package);
    EXPECT_EQ(state_json(state)["keptPackage"]["command"], install_command(package).value());
    EXPECT_EQ(util::read_file(seen / "args").value(),
              fmt::format("{}\ninstall\n--yes\n{}\n", kPackageManager, (private_dir / package.filename()).string()));
    EXPECT_EQ(util::read_file(seen / "package").value(), package_bytes);
    EXPECT_EQ(util::read_file(package).value(), package_bytes);
    struct stat sb {};
    ASSERT_EQ(::lstat(package.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
    if (!c.in_downloads) {
      ASSERT_EQ(::stat(private_dir.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0700u);
      // Nothing of the package in a folder others may write.
      EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
    }
  }

  // Neither folder keeps the rule: nothing is downloaded, the page says why.
  platform.http().clear_requests();
  fs::remove_all(private_dir.parent_path());
  fs::create_directories(downloads);
  ASSERT_EQ(::chmod(downloads.c_str(), 0777), 0);
  auto u = make_updater(signer.public_key_setting(), [&](Settings& s) {
    s.placeholders.bundle_type = "deb";
    s.downloads_dir = downloads;
    s.private_dir = downloads / "updates";
    s.elevate = elevate.string();
  });
  auto st = install(*u, checked_rid(*u));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("无法保存更新包"), std::string::npos) << st.error();
  EXPECT_EQ(platform.http().requests_to("GET", "/pkg/orvanta-0.5.0").size(), 0u);
}

// 重试 after a failed installation that kept the checked package asks for the password again
// with that package, checked again first: nothing is downloaded a second time. A package that is
// no longer the file that was checked reaches no package manager and is forgotten, so that the
// page offers the download again.
TEST_F(DebUpdaterTest, AKeptPackageIsInstalledAgainWithoutASecondDownload) {
  const fs::path stand_in = elevate;
  const fs::path package = downloads / "orvanta_0.5.0_amd64.deb";
  const auto elevation_answers = [&](int status) {
    fs::remove_all(seen);
    fs::create_directories(seen);
    ASSERT_TRUE(util::atomic_write(stand_in,
                                   fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}/args'\ncp \"$4\" '{0}/package'\n"
                                               "exit {1}\n",
                                               seen.string(), status),
                                   0755)
                    .ok());
  };
  std::string tampered = package_bytes;
  tampered[100] ^= 0x20;
  struct Case {
    const char* name;
    std::function<void()> change;  // done to the kept package before it is installed again
    int status;                    // the elevation's answer the second time
    std::string error;             // empty: installed
    bool still_kept;
  };
  const std::string changed = "已保存的安装包已被改动或移走，不再使用，请重新下载更新";
  const Case cases[] = {
      {"as it was", [] {}, 0, "", false},
      {"as it was, and no prompt again", [] {}, 127, "未能取得系统授权", true},
      {"as it was, and the prompt dismissed again", [] {}, 126, "系统授权已取消", true},
      {"rewritten where it lies",
       [&] {
         std::ofstream out(package, std::ios::binary | std::ios::in);  // the same file, other bytes
         out << tampered;
       },
       0, "文件与签名不符", false},
      {"another file in its place", [&] { ASSERT_TRUE(util::atomic_write(package, package_bytes, 0644).ok()); }, 0,
       changed, false},
      {"writable by others", [&] { fs::permissions(package, fs::perms(0666)); }, 0, changed, false},
      {"a link in its place",
       [&] {
         fs::rename(package, dir.path() / "moved.deb");
         fs::create_symlink(dir.path() / "moved.deb", package);
       },
       0, changed, false},
      {"gone", [&] { fs::remove(package); }, 0, changed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads);
    fs::remove(dir.path() / "moved.deb");
    elevation_answers(127);
    offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
    platform.http().clear_requests();
    auto u = make_deb_updater();
    ASSERT_FALSE(install(*u, checked_rid(*u)).ok());
    ASSERT_TRUE(u->state().kept);
    c.change();
    elevation_answers(c.status);

    auto st = runtime.block_on(u->install_kept());
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(u->installed(), exe);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
      EXPECT_EQ(u->installed(), std::nullopt);
    }
    // The elevation is asked only with the checked package, through its copy in the private folder.
    const bool handed = c.error.empty() || c.still_kept;
    EXPECT_EQ(fs::exists(seen / "args"), handed);
    if (handed) {
      EXPECT_EQ(util::read_file(seen / "args").value(),
                fmt::format("{}\ninstall\n--yes\n{}\n", kPackageManager, (private_dir / package.filename()).string()));
      EXPECT_EQ(util::read_file(seen / "package").value(), package_bytes);
    }
    EXPECT_EQ(u->state().kept.has_value(), c.still_kept);
    EXPECT_EQ(platform.http().requests_to("GET", "/pkg/orvanta-0.5.0").size(), 1u);  // one download only
    EXPECT_EQ(program(), kOldProgram);
  }
}

// Root's package manager reads the package by its path, so the folder it waits in is judged
// again, all the way up, each time the path is handed over: after the download, and at 重试. A
// folder since opened to a group (as a Downloads folder made 2775 while the client runs) hands
// nothing over; the package is forgotten with the reason, and the next attempt downloads into the
// client's own folder.
TEST_F(DebUpdaterTest, APackageIsHandedOverOnlyFromAFolderThatStillKeepsTheRule) {
  const fs::path parent = downloads.parent_path();
  const fs::path package = downloads / "orvanta_0.5.0_amd64.deb";
  struct Case {
    const char* name;
    bool at_retry;  // opened between the first attempt and 重试; else during the download
    fs::path opened;
    mode_t mode;
  };
  const Case cases[] = {
      {"the downloads folder, during the download", false, downloads, 02775},
      {"a folder above it, during the download", false, parent, 0775},
      {"the downloads folder, before 重试", true, downloads, 02775},
      {"a folder above it, before 重试", true, parent, 0775},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent);
    fs::remove_all(private_dir.parent_path());
    fs::create_directories(downloads);
    for (const fs::path& d : {parent, downloads}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    reset_seen();
    stand_in(127);  // the first attempt, when it is handed over, gets no authorization
    const std::string minisig = signer.sign(package_bytes, "orvanta 0.5.0 deb");
    offer("0.5.0", package_answer(package_bytes), minisig);
    if (!c.at_retry) {
      // The folder kept the rule when the download started; its answer opens it.
      platform.http().route("GET", "/pkg/orvanta-0.5.0", [&](const testing::RecordedRequest&) {
        EXPECT_EQ(::chmod(c.opened.c_str(), c.mode), 0);
        return package_answer(package_bytes);
      });
    }
    platform.http().clear_requests();
    auto u = make_deb_updater();
    auto st = install(*u, checked_rid(*u));
    ASSERT_FALSE(st.ok());
    if (c.at_retry) {
      ASSERT_TRUE(u->state().kept);
      ASSERT_EQ(::chmod(c.opened.c_str(), c.mode), 0);
      reset_seen();
      stand_in(0);
      st = runtime.block_on(u->install_kept());
    }
    const std::string refusal = fmt::format("{} 所在的目录不安全：{} 可被同组或其他用户写入（权限 {:04o}），该安装包不再使用，请重新下载更新",
                                            package.string(), c.opened.string(), c.mode);
    EXPECT_EQ(st.ok() ? std::string("installed") : st.error(), refusal);
    EXPECT_FALSE(fs::exists(seen / "args"));  // nothing handed over from the opened folder
    EXPECT_FALSE(u->state().kept);
    EXPECT_EQ(u->installed(), std::nullopt);

    // The next attempt downloads again, into the client's own folder, and hands that over.
    reset_seen();
    stand_in(0);
    offer("0.5.0", package_answer(package_bytes), minisig);
    st = install(*u, checked_rid(*u));
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(util::read_file(seen / "args").value(),
              fmt::format("{}\ninstall\n--yes\n{}\n", kPackageManager, (private_dir / package.filename()).string()));
    EXPECT_EQ(util::read_file(seen / "package").value(), package_bytes);
    EXPECT_EQ(platform.http().requests_to("GET", "/pkg/orvanta-0.5.0").size(), 2u);
    EXPECT_EQ(u->installed(), exe);
  }
}

// The kept package's command is run as root, so naming it is a hand-over too: the state names a
// kept package only while the folder it lies in still keeps the rule. One whose folder was opened
// since is forgotten for good (closing the folder again does not bring it back), and nothing is
// installed from it.
TEST_F(DebUpdaterTest, AKeptPackageIsForgottenOnceItsFolderNoLongerKeepsTheRule) {
  const fs::path parent = downloads.parent_path();
  struct Case {
    const char* name;
    fs::path opened;
    mode_t mode;
  };
  const Case cases[] = {
      {"the downloads folder", downloads, 02775},
      {"a folder above it", parent, 0775},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent);
    fs::create_directories(downloads);
    for (const fs::path& d : {parent, downloads}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    reset_seen();
    stand_in(127);  // no authorization: the checked package is kept
    offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
    auto u = make_deb_updater();
    ASSERT_FALSE(install(*u, checked_rid(*u)).ok());
    ASSERT_TRUE(u->state().kept);

    ASSERT_EQ(::chmod(c.opened.c_str(), c.mode), 0);
    EXPECT_FALSE(u->state().kept);
    ASSERT_EQ(::chmod(c.opened.c_str(), 0755), 0);
    EXPECT_FALSE(u->state().kept);
    EXPECT_TRUE(fs::exists(downloads / "orvanta_0.5.0_amd64.deb"));  // forgotten, not removed

    reset_seen();
    stand_in(0);
    auto st = runtime.block_on(u->install_kept());
    EXPECT_EQ(st.ok() ? std::string("installed") : st.error(), "没有已保存的安装包，请重新下载更新");
    EXPECT_FALSE(fs::exists(seen / "args"));
    EXPECT_EQ(u->installed(), std::nullopt);
  }
}

// The password prompt stays up as long as the user likes, and the package manager reads the
// package by its path only after it: what root is handed is the copy in the client's private
// folder, verified there, so a downloads folder opened and a kept package swapped while the prompt
// is up change nothing root reads; and where no private copy can be made, nothing is handed.
TEST_F(DebUpdaterTest, RootGetsThePrivateCopyWhateverTheDownloadsFolderBecomesDuringThePrompt) {
  const fs::path package = downloads / "orvanta_0.5.0_amd64.deb";
  const fs::path data = private_dir.parent_path();
  // The stand-in, as the prompt is up: the downloads folder opened to its group and another file
  // put at the kept package's name, then what it was handed recorded.
  const auto swapping_stand_in = [&](int status) {
    ASSERT_TRUE(util::atomic_write(elevate,
                                   fmt::format("#!/bin/sh\nchmod 2775 '{0}'\nprintf 'swapped' > '{0}/.swap'\n"
                                               "mv '{0}/.swap' '{1}'\nprintf '%s\\n' \"$@\" > '{2}/args'\n"
                                               "cp \"$4\" '{2}/package'\nexit {3}\n",
                                               downloads.string(), package.string(), seen.string(), status),
                                   0755)
                    .ok());
  };
  for (const int status : {0, 127}) {
    SCOPED_TRACE(status);
    fs::remove_all(downloads);
    fs::remove_all(data);
    fs::create_directories(downloads);
    ASSERT_EQ(::chmod(downloads.c_str(), 0755), 0);
    reset_seen();
    swapping_stand_in(status);
    offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
    auto u = make_deb_updater();
    auto st = install(*u, checked_rid(*u));
    EXPECT_EQ(st.ok(), status == 0) << (st.ok() ? "" : st.error());
    EXPECT_EQ(util::read_file(seen / "args").value(),
              fmt::format("{}\ninstall\n--yes\n{}\n", kPackageManager, (private_dir / package.filename()).string()));
    EXPECT_EQ(util::read_file(seen / "package").value(), package_bytes);  // the verified bytes, not the swapped ones
    EXPECT_TRUE(fs::is_empty(private_dir));
    EXPECT_FALSE(u->state().kept);  // the file at the kept name is no longer the one checked
  }

  // A private folder that cannot be made the user's alone (its data folder open to others): nothing
  // is handed over, the page says why, and the package stays kept for the command by hand.
  fs::remove_all(downloads);
  fs::remove_all(data);
  fs::create_directories(downloads);
  fs::create_directories(data);
  ASSERT_EQ(::chmod(downloads.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  reset_seen();
  stand_in(0);
  offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
  auto u = make_deb_updater();
  auto st = install(*u, checked_rid(*u));
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  EXPECT_EQ(st.ok() ? std::string("installed") : st.error(),
            fmt::format("无法把更新包交给系统安装：{} 可被同组或其他用户写入（权限 0777）。改好该目录后可以重试，"
                        "也可以用下面的命令自己安装",
                        data.string()));
  EXPECT_FALSE(fs::exists(seen / "args"));
  EXPECT_FALSE(fs::exists(private_dir));
  ASSERT_TRUE(u->state().kept);
  EXPECT_EQ(u->state().kept->path, package);
  EXPECT_EQ(util::read_file(package).value(), package_bytes);
}

// The restart notice: a program file replaced under the running process is seen by the link the
// kernel keeps to the running program, or by the file now at the program's path.
// A run killed during the password prompt leaves in the private folder the copy it handed to root
// (beside the package kept in the downloads folder). The next start removes from the private
// folder each package no kept package refers to, and nothing else: no link (nor what it leads
// to), no file of another user's or of another name, nothing outside it, nothing while the data
// folder is refused. Within a run, the package kept in the private folder stays while the state
// names it with its command, and goes once another is kept in its place.
TEST_F(DebUpdaterTest, APackageNoKeptPackageRefersToLeavesThePrivateFolder) {
  const fs::path copy = private_dir / "orvanta_0.5.0_amd64.deb";
  const fs::path kept_in_downloads = downloads / "orvanta_0.5.0_amd64.deb";
  const fs::path elsewhere = dir.path() / "elsewhere.deb";
  const fs::path link = private_dir / "orvanta_0.4.0_amd64.deb";
  const fs::path theirs = private_dir / "orvanta_0.3.0_amd64.deb";
  const fs::path other_name = private_dir / "orvanta_0.5.0_amd64.deb.txt";
  fs::create_directories(private_dir);
  ASSERT_EQ(::chmod(private_dir.c_str(), 0700), 0);
  fs::create_directories(downloads);
  for (const fs::path& p : {copy, kept_in_downloads, elsewhere, theirs, other_name})
    ASSERT_TRUE(util::atomic_write(p, package_bytes, 0644).ok()) << p;
  fs::create_symlink(elsewhere, link);
  // Another user's file: only where this one can play another user.
  if (!testing::give_to_other_user(theirs)) fs::remove(theirs);
  const bool with_theirs = fs::exists(theirs);
  const auto untouched = [&] {
    for (const fs::path& p : {kept_in_downloads, elsewhere, other_name}) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::exists(theirs), with_theirs);
  };

  // While the data folder is refused nothing goes.
  auto refused = make_updater(signer.public_key_setting(), [&](Settings& s) {
    s.placeholders.bundle_type = "deb";
    s.downloads_dir = downloads;
    s.private_dir = private_dir;
    s.elevate = elevate.string();
    s.data_folder_refusal = [] { return std::optional<std::string>("数据目录不安全"); };
  });
  EXPECT_TRUE(fs::exists(copy));
  untouched();

  // The next start: the copy goes, nothing else.
  auto u = make_deb_updater();
  EXPECT_FALSE(fs::exists(copy));
  untouched();

  // A package kept in the private folder (the downloads folder open to others) stays while the
  // state names it, and goes once another is kept there.
  ASSERT_EQ(::chmod(downloads.c_str(), 0777), 0);
  stand_in(126);  // the prompt dismissed
  offer("0.5.0", package_answer(package_bytes), signer.sign(package_bytes, "orvanta 0.5.0 deb"));
  ASSERT_FALSE(install(*u, checked_rid(*u)).ok());
  ASSERT_TRUE(u->state().kept);
  EXPECT_EQ(u->state().kept->path, copy);
  EXPECT_EQ(util::read_file(copy).value_or(""), package_bytes);
  const std::string next = test::deb_file([] {
    test::DebParts p;
    p.control = test::control_text("orvanta", "0.5.1");
    return p;
  }());
  offer("0.5.1", package_answer(next), signer.sign(next, "orvanta 0.5.1 deb"));
  ASSERT_FALSE(install(*u, checked_rid(*u)).ok());
  ASSERT_TRUE(u->state().kept);
  EXPECT_EQ(u->state().kept->path, private_dir / "orvanta_0.5.1_amd64.deb");
  EXPECT_FALSE(fs::exists(copy));
  untouched();
}

TEST(UpdaterRestart, AProgramFileReplacedUnderTheProcessIsSeen) {
  struct Case {
    const char* name;
    bool program_there;        // a program file at the path now
    bool link_deleted;         // the kernel's link reads "<path> (deleted)"
    bool replaced_since_start; // the file at the path is another than the process started from
    bool replaced;
  };
  const Case cases[] = {
      {"the program it started from", true, false, false, false},
      {"another file renamed over it", true, false, true, true},
      {"the kernel names it deleted", true, true, false, true},
      {"deleted, and nothing in its place", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path exe = dir.path() / "orvanta";
    const fs::path self = dir.path() / "self";
    ASSERT_TRUE(util::atomic_write(exe, kOldProgram, 0755).ok());
    const std::optional<FileId> running = c.link_deleted ? std::nullopt : file_id(exe);
    fs::create_symlink(c.link_deleted ? fs::path(exe.string() + " (deleted)") : exe, self);
    if (c.replaced_since_start) {
      ASSERT_TRUE(util::atomic_write(exe, "#!/bin/sh\necho new\n", 0755).ok());
    }
    if (!c.program_there) fs::remove(exe);
    EXPECT_EQ(program_replaced(self, exe, running), c.replaced);
  }
}

// Asked for the update's state, an updater whose program file was replaced under it says a
// restart is needed, and the restart starts the file now at the program's path.
TEST_F(UpdaterTest, AProgramFileReplacedByHandAsksForARestartThatStartsIt) {
  auto u = make_updater(signer.public_key_setting(), [&](Settings& s) { s.placeholders.bundle_type = "deb"; });
  EXPECT_FALSE(u->state().restart_needed);
  EXPECT_EQ(u->installed(), std::nullopt);

  ASSERT_TRUE(util::atomic_write(exe, "#!/bin/sh\necho 0.5.0\n", 0755).ok());  // `apt install` run by hand
  const UpdateState state = u->state();
  EXPECT_TRUE(state.restart_needed);
  EXPECT_EQ(state_json(state)["restartNeeded"], true);
  EXPECT_EQ(u->installed(), exe);
}

// The command a person is given quotes the path where the shell would split or expand it, and is
// not given for a path that does not show as it is.
TEST(UpdaterInstall, TheCommandThatInstallsAKeptPackage) {
  struct Case {
    const char* path;
    const char* command;
  };
  const Case cases[] = {
      {"/home/li/下载/orvanta_0.5.0_amd64.deb", "sudo apt install /home/li/下载/orvanta_0.5.0_amd64.deb"},
      {"/home/li/My Downloads/o.deb", "sudo apt install '/home/li/My Downloads/o.deb'"},
      {"/home/li/it's/o.deb", "sudo apt install '/home/li/it'\\''s/o.deb'"},
      {"/home/li/$HOME/o.deb", "sudo apt install '/home/li/$HOME/o.deb'"},
      // A name that would show backwards on screen: no command to copy.
      {"/home/li/\u202Ebed.o", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install_command(c.path), c.command ? std::optional<std::string>(c.command) : std::nullopt) << c.path;
  }
  EXPECT_EQ(deb_file_name("0.5.0-rc.1"), "orvanta_0.5.0-rc.1_amd64.deb");
}

// The elevation program is judged where the installation would start it: an executable file by
// its path, or by its name in the first folder of the search path that holds one.
TEST(UpdaterInstall, TheElevationProgramIsLookedUpAsItIsStarted) {
  testing::TempDir dir;
  const fs::path run = dir.path() / "run", plain = dir.path() / "plain", folder = dir.path() / "folder";
  for (const fs::path& d : {run, plain, folder / "pkexec"}) fs::create_directories(d);
  ASSERT_TRUE(util::atomic_write(run / "pkexec", "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(util::atomic_write(plain / "pkexec", "#!/bin/sh\n", 0644).ok());
  const char* was = std::getenv("PATH");
  const std::string saved = was ? was : "";
  struct Case {
    std::string path_value;
    std::string elevate;
    bool available;
  };
  const Case cases[] = {
      {plain.string() + ":" + run.string(), "pkexec", true},  // past one that cannot run
      {plain.string() + ":" + folder.string(), "pkexec", false},
      {"::" + plain.string(), "pkexec", false},
      {"", "pkexec", false},
      {run.string(), "other", false},
      {"", (run / "pkexec").string(), true},
      {run.string(), (plain / "pkexec").string(), false},
      {run.string(), "", false},
  };
  for (const Case& c : cases) {
    ::setenv("PATH", c.path_value.c_str(), 1);
    EXPECT_EQ(elevation_available(c.elevate), c.available) << c.path_value << " / " << c.elevate;
  }
  ::setenv("PATH", saved.c_str(), 1);
}

// The page tells a cancelled install from a failed one by its text, which it reads from
// silentFailures.json: the text there is the one a cancel rejects with.
TEST(UpdaterTexts, TheCancelTextIsThePagesOne) {
  auto text = util::read_file(orvanta::testing::source_dir() / "ui/src/native/silentFailures.json");
  ASSERT_TRUE(text.ok()) << text.error();
  auto listed = json::parse(text.value());
  ASSERT_TRUE(listed.ok()) << listed.error();
  const json::Value* update = listed.value().first_member("updateDownload");
  ASSERT_NE(update, nullptr);
  const json::Value* cancelled = update->first_member("cancelled");
  ASSERT_TRUE(cancelled && cancelled->is_string());
  EXPECT_EQ(cancelled->as_string(), kCancelledText);
}

// The update manifest is a value the platform's publishers send: each key its reader reads has
// its row in CONTRIBUTING.md's table "Values the platform sends", beginning "update `KEY`".
TEST(UpdateManifestValues, EveryKeyTheReaderReadsHasItsRow) {
  namespace table = orvanta::testing::values_table;
  const auto rows = table::table_rows();
  ASSERT_FALSE(rows.empty());
  for (const auto& key : release_keys())
    EXPECT_TRUE(table::has_row(rows, "update", key))
        << "`" << key << "`, read by the update manifest's reader (updater::release_keys), has no row in "
        << "CONTRIBUTING.md's table \"Values the platform sends\": add one beginning \"update `" << key << "`\"";
}

}  // namespace
}  // namespace orvanta::shell::updater
