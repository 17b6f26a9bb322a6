#include <gtest/gtest.h>

#include "engine_pkg/layout.hpp"
#include "engine_pkg/policy.hpp"
#include "engine_pkg/support.hpp"
#include "util/log.hpp"

using namespace orvanta;
using namespace orvanta::engine_pkg;
using namespace orvanta::engine_pkg::test;
using orvanta::testing::RecordedRequest;
using orvanta::testing::Response;
namespace fs = std::filesystem;

namespace {

const std::string kBody = [] {
  std::string s;
  for (int i = 0; i < 4000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}();

// Answers a Range request with 206 and the rest of kBody, a plain one with 200.
Response ranged(const RecordedRequest& rq) {
  auto range = rq.header("Range");
  if (!range) return Response::text(200, kBody, "application/octet-stream");
  const std::size_t from = std::stoul(range->substr(6));
  Response r = Response::text(206, kBody.substr(from), "application/octet-stream");
  return r;
}

class DownloadTest : public EnginePkgTest {
 protected:
  fs::path dest() const { return root() / "_extract_tmp_llama_cpp" / "pkg.zip"; }
  fs::path part() const { return root() / "llama_cpp.pkg.zip.part"; }
  fs::path part_url() const { return root() / "llama_cpp.pkg.zip.part.url"; }
  Result<Unit> download(const std::string& url, int from = 0, int to = 88) {
    fs::create_directories(root());
    return run(download_file(url, dest(), root(), app, EngineType::LlamaCpp, from, to));
  }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& e : progress()) out.push_back(e.payload["percent"].get<int>());
    return out;
  }
};

}  // namespace

TEST_F(DownloadTest, ResumesAPartialFileOfTheSameAddress) {
  platform.http().route("GET", "/pkg/pkg.zip", ranged);
  const std::string url = platform.http().url("/pkg/pkg.zip?sig=secret");
  write_file(part(), kBody.substr(0, 1000));
  write_file(part_url(), url);
  log::Capture cap;
  auto r = download(url);
  ASSERT_TRUE(r.ok()) << r.error();
  auto rqs = platform.http().requests_to("GET", "/pkg/pkg.zip");
  ASSERT_EQ(rqs.size(), 1u);
  EXPECT_EQ(rqs[0].header("Range"), "bytes=1000-");
  EXPECT_NE(rqs[0].header("User-Agent")->find("Chrome/124.0.0.0"), std::string::npos);
  EXPECT_EQ(slurp(dest()), kBody);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(part_url()));
  // The first event already counts the 1000 bytes: 88 * 1000 / 4000 = 22 at least.
  auto p = percents();
  ASSERT_FALSE(p.empty());
  EXPECT_GE(p.front(), 22);
  EXPECT_EQ(p.back(), 88);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_TRUE(cap.contains("download complete: " + dest().string() + " (4000 bytes)"));
  for (const auto& line : cap.messages()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(DownloadTest, APartialFileOfAnotherAddressIsDropped) {
  platform.http().route("GET", "/pkg/pkg.zip", ranged);
  const std::string url = platform.http().url("/pkg/pkg.zip");
  for (std::optional<std::string> owner : {std::optional<std::string>("https://elsewhere/pkg.zip"),
                                           std::optional<std::string>()}) {
    platform.http().clear_requests();
    write_file(part(), "stale bytes");
    std::error_code ec;
    fs::remove(part_url(), ec);
    if (owner) write_file(part_url(), *owner);
    log::Capture cap;
    ASSERT_TRUE(download(url).ok());
    auto rqs = platform.http().requests_to("GET", "/pkg/pkg.zip");
    ASSERT_EQ(rqs.size(), 1u);
    EXPECT_FALSE(rqs[0].header("Range").has_value());
    EXPECT_EQ(slurp(dest()), kBody);
    EXPECT_TRUE(cap.contains("断点归属 URL 已变，弃断点全量重下: " + part().string()));
  }
}

TEST_F(DownloadTest, RangedAnswersOf200And416StartOver) {
  const std::string url = platform.http().url("/pkg/pkg.zip");
  // 200 to a ranged request: the partial file is truncated.
  platform.http().route("GET", "/pkg/pkg.zip", Response::text(200, kBody, "application/octet-stream"));
  write_file(part(), "0123456789");
  write_file(part_url(), url);
  ASSERT_TRUE(download(url).ok());
  EXPECT_EQ(slurp(dest()), kBody);

  // 416: the partial file is deleted and the next attempt, 2 s later, starts from 0.
  platform.http().clear_requests();
  platform.http().route("GET", "/pkg/pkg.zip", [](const RecordedRequest& rq) {
    if (rq.header("Range")) return Response::text(416, "", "text/plain");
    return Response::text(200, kBody, "application/octet-stream");
  });
  write_file(part(), std::string(5000, 'z'));
  write_file(part_url(), url);
  const auto t0 = clock->now();
  log::Capture cap;
  ASSERT_TRUE(download(url).ok());
  EXPECT_EQ(clock->now() - t0, std::chrono::seconds(2));
  auto rqs = platform.http().requests_to("GET", "/pkg/pkg.zip");
  ASSERT_EQ(rqs.size(), 2u);
  EXPECT_FALSE(rqs[1].header("Range").has_value());
  EXPECT_EQ(slurp(dest()), kBody);
  EXPECT_TRUE(cap.contains("下载中断（第 1/5 次，已下载 5000 字节）: 416 断点越界，弃断点重下"));
}

TEST_F(DownloadTest, ErrorStatusEndsAtOnceWithoutRetry) {
  const std::string url = platform.http().url("/pkg/missing.zip");
  const auto t0 = clock->now();
  auto r = download(url);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  EXPECT_EQ(platform.http().requests_to("GET", "/pkg/missing.zip").size(), 1u);
  EXPECT_EQ(clock->now() - t0, std::chrono::seconds(0));
  EXPECT_TRUE(fs::exists(part_url()));  // left for the next try
}

TEST_F(DownloadTest, FiveBrokenTransfersBackOffAndKeepEveryByte) {
  platform.http().route("GET", "/pkg/pkg.zip", [](const RecordedRequest& rq) {
    Response r = ranged(rq);
    r.partial_body = 100;  // then the connection closes
    return r;
  });
  const std::string url = platform.http().url("/pkg/pkg.zip");
  const auto t0 = clock->now();
  log::Capture cap;
  auto r = download(url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(clock->now() - t0, std::chrono::seconds(2 + 4 + 8 + 16));
  EXPECT_EQ(platform.http().requests_to("GET", "/pkg/pkg.zip").size(), 5u);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(cap.contains(fmt::format("下载中断（第 {}/5 次，已下载 {} 字节）", i, (i - 1) * 100))) << i;
  }
  EXPECT_EQ(slurp(part()), kBody.substr(0, 500));
  EXPECT_EQ(slurp(part_url()), url);
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(DownloadTest, ProgressBandsAndUnknownSizes) {
  const std::string url = platform.http().url("/pkg/pkg.zip");
  // No Content-Length (chunked): no events, the file still completes.
  platform.http().route("GET", "/pkg/pkg.zip",
                        Response::stream({{kBody.substr(0, 2000)}, {kBody.substr(2000)}}, "application/octet-stream"));
  ASSERT_TRUE(download(url).ok());
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(slurp(dest()), kBody);

  // Band 0..0: no events either.
  platform.http().route("GET", "/pkg/pkg.zip", Response::text(200, kBody, "application/octet-stream"));
  ASSERT_TRUE(download(url, 0, 0).ok());
  EXPECT_TRUE(progress().empty());

  // The second of two archives reports within 44..88.
  ASSERT_TRUE(download(url, 44, 88).ok());
  auto p = percents();
  ASSERT_FALSE(p.empty());
  EXPECT_GE(p.front(), 44);
  EXPECT_EQ(p.back(), 88);
  for (const auto& e : progress()) {
    EXPECT_EQ(e.payload["stage"], "downloading");
    EXPECT_EQ(e.payload["engineType"], "llama_cpp");
    EXPECT_FALSE(e.payload.contains("path"));
  }
}

TEST_F(DownloadTest, OnlyHttpsIsFetchedAlsoAfterRedirects) {
  orvanta::testing::HttpServer plain;
  plain.route("GET", "/pkg.zip", Response::text(200, kBody, "application/octet-stream"));
  auto r = download(plain.url("/pkg.zip"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(plain.request_count(), 0u);

  platform.http().route("GET", "/pkg/down", Response::redirect(302, plain.url("/pkg.zip")));
  r = download(platform.http().url("/pkg/down"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dest()));
  // Refused at once, as the plain address is: a retry would meet the same redirect.
  EXPECT_EQ(r.error(), "下载失败: 引擎包下载地址重定向至非 https 地址，已拒绝");
  EXPECT_EQ(platform.http().requests_to("GET", "/pkg/down").size(), 1u);

  // A redirect to https is followed.
  platform.http().route("GET", "/pkg/real.zip", Response::text(200, kBody, "application/octet-stream"));
  platform.http().route("GET", "/pkg/down", Response::redirect(302, platform.http().url("/pkg/real.zip")));
  r = download(platform.http().url("/pkg/down"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(slurp(dest()), kBody);
}

// A certificate the client does not trust is refused at the first attempt, not retried.
TEST_F(DownloadTest, AnUntrustedCertificateIsRefusedAtOnce) {
  platform.http().route("GET", "/pkg/pkg.zip", Response::text(200, kBody, "application/octet-stream"));
  // The client trusts another authority than the one that signed the platform's certificate.
  orvanta::testing::HttpServer other({.tls = true});
  ::setenv("ORVANTA_CA_FILE", other.ca_file().c_str(), 1);
  auto r = download(platform.http().url("/pkg/pkg.zip"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "下载失败: 服务器证书未通过验证，已拒绝");
  EXPECT_EQ(platform.http().connection_count(), 1u);
  EXPECT_TRUE(platform.http().requests_to("GET", "/pkg/pkg.zip").empty());
  EXPECT_FALSE(fs::exists(dest()));
}

// The policy's package address is the platform's choice: a service of this machine's other than
// the API base's own address and port is never asked, and nothing of it is written.
TEST_F(DownloadTest, AnInwardAddressOtherThanTheApiBasesIsRefused) {
  orvanta::testing::HttpServer local({.tls = true});  // a service of the user's on another loopback port
  local.route("GET", "/pkg.zip", Response::text(200, kBody, "application/octet-stream"));
  auto r = download(local.url("/pkg.zip"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "下载失败: 媒体地址指向本机或内网，已拒绝");
  EXPECT_EQ(local.connection_count(), 0u);
  EXPECT_FALSE(fs::exists(dest()));
  std::error_code ec;
  EXPECT_EQ(fs::exists(part()) ? fs::file_size(part(), ec) : 0u, 0u);
}

// The policy declares no size: an archive stops at the cap, announced or not, and a resumed one
// counts the bytes its partial file holds; what passed the cap is not kept for a resume.
TEST_F(DownloadTest, AnArchivePastTheSizeCapIsRefused) {
  const std::string url = platform.http().url("/pkg/pkg.zip");
  const Response whole = Response::text(200, kBody, "application/octet-stream");
  const Response streamed =
      Response::stream({{kBody.substr(0, 1000)}, {kBody.substr(1000, 1000)}, {kBody.substr(2000)}}, "application/octet-stream");
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::size_t partial;  // bytes of kBody the partial file holds before
    orvanta::testing::Handler answer;
    bool taken;
  };
  const Case cases[] = {
      {"announced above the cap", 3999, 0, [&](const RecordedRequest&) { return whole; }, false},
      {"announced at the cap", 4000, 0, [&](const RecordedRequest&) { return whole; }, true},
      {"unannounced past the cap", 2500, 0, [&](const RecordedRequest&) { return streamed; }, false},
      {"resumed past the cap", 3999, 1000, ranged, false},
      {"resumed up to the cap", 4000, 1000, ranged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.partial > 0) {
      write_file(part(), kBody.substr(0, c.partial));
      write_file(part_url(), url);
    }
    platform.http().route("GET", "/pkg/pkg.zip", c.answer);
    set_package_size_cap(c.cap);
    auto r = download(url);
    if (c.taken) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(slurp(dest()), kBody);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("下载失败: 引擎包超过 {} 字节上限", c.cap));
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(part()));
  }
}

// The rest of the archive and its unpacking (at least as much again) must fit above the disk's
// floor before the first byte, and the floor must hold while it comes; nothing of a refused
// download is kept.
TEST_F(DownloadTest, ADownloadTheDiskCannotHoldIsRefused) {
  const std::uint64_t floor = package_disk_floor().floor();
  const std::string url = platform.http().url("/pkg/pkg.zip");
  const std::string big(3u << 20, 'z');
  std::vector<orvanta::testing::Piece> pieces;
  for (std::size_t at = 0; at < big.size(); at += 256 * 1024) pieces.push_back({big.substr(at, 256 * 1024)});
  const Response whole = Response::text(200, kBody, "application/octet-stream");
  const Response streamed = Response::stream(pieces, "application/octet-stream");
  struct Case {
    const char* name;
    std::uint64_t room;        // free bytes above the floor before the download
    std::size_t partial;       // bytes of kBody the partial file holds before
    orvanta::testing::Handler answer;
    std::string refusal;       // empty: taken
  };
  const std::string no_room = fmt::format("下载失败: 引擎包下载与解压需要 1 MiB 磁盘空间，磁盘剩余 {} MiB（需保留 1024 MiB）", floor >> 20);
  const Case cases[] = {
      {"announced, room for it twice", 8000, 0, [&](const RecordedRequest&) { return whole; }, ""},
      {"announced, a byte short", 7999, 0, [&](const RecordedRequest&) { return whole; }, no_room},
      {"resumed, room for the rest and the whole", 7000, 1000, ranged, ""},
      {"resumed, a byte short", 6999, 1000, ranged, no_room},
      {"unannounced, the disk fills while it comes", 3u << 19, 0, [&](const RecordedRequest&) { return streamed; },
       "下载失败: 磁盘剩余空间不足（需保留 1024 MiB）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.partial > 0) {
      write_file(part(), kBody.substr(0, c.partial));
      write_file(part_url(), url);
    }
    // The free space shrinks by what the partial file holds beyond what it held before.
    set_package_free_bytes([this, c, floor](int, const fs::path&) -> std::optional<std::uint64_t> {
      std::error_code ec;
      const auto held = fs::exists(part()) ? fs::file_size(part(), ec) : 0;
      return floor + c.room + c.partial - std::min<std::uint64_t>(held, floor + c.room + c.partial);
    });
    platform.http().route("GET", "/pkg/pkg.zip", c.answer);
    auto r = download(url);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(slurp(dest()), kBody);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.refusal);
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(part()));
  }
}

TEST_F(DownloadTest, PolicyAnswers) {
  struct Case {
    std::string label;
    Response answer;
    std::string want;  // error text, empty for success
  };
  const json::json good = {{"version", "b1"}, {"buildNo", 1}, {"exeName", "llama-server"}, {"packages", json::json::array()}};
  json::json no_exe = good;
  no_exe.erase("exeName");
  const std::vector<Case> cases = {
      {"ok", orvanta::testing::envelope_response(0, good), ""},
      {"refused with message", orvanta::testing::envelope_response(3, std::nullopt, std::string("无可用包")), "无可用包"},
      {"refused without message", orvanta::testing::envelope_response(3), "获取引擎包策略失败"},
      {"no data", orvanta::testing::envelope_response(0), "当前设备无预置的推理引擎包，请在设置中手动安装"},
      {"missing exeName", orvanta::testing::envelope_response(0, no_exe), "获取引擎包策略失败: "},
  };
  for (const auto& c : cases) {
    platform.protected_route("GET", "/supplier-client/engine-package/policy", c.answer);
    platform.http().clear_requests();
    auto r = run(fetch_policy(app, EngineType::SdCpp, "cuda"));
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
      EXPECT_EQ(r->version, "b1");
      EXPECT_TRUE(r->packages.empty());
    } else {
      ASSERT_FALSE(r.ok()) << c.label;
      if (c.label == "missing exeName") {
        EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.want) << c.label;
      }
    }
    auto rqs = platform.requests_to("GET", "/supplier-client/engine-package/policy");
    ASSERT_EQ(rqs.size(), 1u);
    EXPECT_EQ(rqs[0].query, "engineType=sd_cpp&platform=linux&arch=x64&backend=cuda");
  }

  // A policy names plain relative files; an optional sha256 is read.
  auto p = parse_policy(R"({"version":"v","buildNo":2,"exeName":"bin/x","x":1,
                            "packages":[{"fileName":"a.zip","downloadUrl":"https://h/a.zip","sha256":"AB"}]})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->packages.at(0).sha256, "AB");
  EXPECT_FALSE(parse_policy(R"({"version":"v","version":"w","buildNo":2,"exeName":"x","packages":[]})").ok());
}
