// The media transfers of perception and synthesis tasks against loopback servers: the input
// media GET with its size limit and body bound, the reference image GET and file, and the
// product PUT.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "engine/hooks.hpp"
#include "fakes/file_server.hpp"
#include "fakes/http_server.hpp"
#include "fakes/net_namespace.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/wait.hpp"
#include "support.hpp"
#include "engine/run_once.hpp"
#include "media_limit.hpp"
#include "task/media_transfer.hpp"
#include "task/perception.hpp"
#include "util/fs.hpp"
#include "util/net_address.hpp"

namespace orvanta::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using perception::MediaDownloadError;
using testing::AppFixture;
using testing::FileServer;
using testing::HttpServer;
using testing::Response;
using testing::ServedFile;

constexpr std::uint64_t kThirtyMb = 30 * 1'048'576;

struct VirtualClock {
  std::shared_ptr<util::TestClock> clock = std::make_shared<util::TestClock>();
  VirtualClock() { util::set_clock(clock); }
  ~VirtualClock() { util::set_clock(nullptr); }
};

struct TransferTest : ::testing::Test {
  AppFixture fx;

  Result<engine::Bytes, MediaDownloadError> download(std::string url, std::uint64_t max = kThirtyMb) {
    return fx.runtime.block_on(perception::download_media(std::move(url), MediaLimitForTests::bytes(max)));
  }
  Result<fs::path> init_image(std::string url, std::string id, std::optional<std::string> key,
                              std::uint64_t limit_mb = 30) {
    return fx.runtime.block_on(
        synthesis::download_init_image(fx.handle(), std::move(url), std::move(id), std::move(key),
                                       MediaLimitForTests::bytes(limit_mb * perception::kBytesPerMb)));
  }
  Status<> upload(std::string url, std::string bytes, std::string_view mime) {
    engine::SynthesisOutput out{std::move(bytes), std::nullopt, mime};
    return fx.runtime.block_on(synthesis::upload_product(std::move(url), std::move(out)));
  }
  fs::path private_dir() const { return fx.shell.data_dir() / "run"; }
  // Both GETs of `url` fail with the address check's refusal.
  void expect_gets_refused(const std::string& url) {
    auto media = download(url);
    ASSERT_FALSE(media.ok()) << url;
    EXPECT_EQ(media.error().message, kInwardRefused) << url;
    auto ref = init_image(url, "t-refused", "cat.png");
    ASSERT_FALSE(ref.ok()) << url;
    EXPECT_EQ(ref.error(), kInwardRefused) << url;
  }
  // The PUT of `url` fails with the address check's refusal.
  void expect_put_refused(const std::string& url) {
    auto put = upload(url, "PNG", "image/png");
    ASSERT_FALSE(put.ok()) << url;
    EXPECT_EQ(put.error(), kInwardRefused) << url;
  }
  static constexpr const char* kInwardRefused = "媒体地址指向本机或内网，已拒绝";
};

// --- input media ------------------------------------------------------------------------------

TEST(MediaBodyBound, FollowsTheAnnouncedLength) {
  struct Case {
    std::optional<std::uint64_t> announced;
    std::int64_t secs;
  };
  for (const Case& c : {Case{300'000'000, 190}, Case{100, 120}, Case{std::nullopt, 600}, Case{0, 600},
                        Case{188'743'680, 120}, Case{190'316'544, 121}}) {
    EXPECT_EQ(perception::body_read_bound(c.announced).count(), c.secs)
        << (c.announced ? std::to_string(*c.announced) : "none");
  }
}

TEST_F(TransferTest, MediaAtTheLimitPassesAndOneByteMoreIsRefused) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  srv.serve("/at", ServedFile::of(std::string(kThirtyMb, 'a')));
  srv.serve("/over", ServedFile::of(std::string(kThirtyMb + 1, 'b')));

  auto at = download(srv.url("/at"));
  ASSERT_TRUE(at.ok()) << at.error().message;
  EXPECT_EQ(at->size(), kThirtyMb);

  auto over = download(srv.url("/over"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, MediaDownloadError::Kind::TooLarge);
  EXPECT_EQ(over.error().bytes, kThirtyMb + 1);
}

// The announced length is refused at the head: the body never comes here, so a download that
// waited for it would end only at the exchange's time-out, as a failure.
TEST_F(TransferTest, AnnouncedLengthAboveTheLimitIsRefusedAtTheHead) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  ServedFile f = ServedFile::of(std::string(4096, 'c'));
  f.stall_at = 0;
  srv.serve("/big", f);
  auto r = download(srv.url("/big"), 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, MediaDownloadError::Kind::TooLarge);
  EXPECT_EQ(r.error().bytes, 4096u);
}

// Without an announced length the read stops once the body passes the limit, though the rest
// of the body would stall.
TEST_F(TransferTest, UnannouncedBodyStopsOnceItPassesTheLimit) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  ServedFile f = ServedFile::of(std::string(1 << 20, 'd'));
  f.get_length = false;
  f.chunked = true;
  f.piece = 4096;
  f.stall_at = 256 * 1024;
  srv.serve("/chunked", f);
  auto r = download(srv.url("/chunked"), 100'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, MediaDownloadError::Kind::TooLarge);
  EXPECT_GT(r.error().bytes, 100'000u);
  EXPECT_LE(r.error().bytes, 256u * 1024);
}

TEST_F(TransferTest, MediaWithoutAnnouncedLengthIsReadWhole) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  ServedFile f = ServedFile::of(std::string(200'000, 'e'));
  f.get_length = false;
  f.chunked = true;
  srv.serve("/m", f);
  auto r = download(srv.url("/m"), 200'000);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, std::string(200'000, 'e'));
}

TEST_F(TransferTest, MediaFailuresCarryTheirReason) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/missing", Response::text(404, std::string(100, 'n')));
  srv.route("GET", "/moved", Response::redirect(302, srv.url("/missing")));
  srv.route("GET", "/to-file", Response::redirect(302, "file:///etc/hostname"));
  struct Case {
    std::string url;
    std::string_view expect;
  };
  for (const Case& c : {Case{srv.url("/missing"), "HTTP 404 Not Found"}, Case{srv.url("/moved"), "HTTP 404 Not Found"},
                        Case{"file:///etc/hostname", "unsupported URL scheme"},
                        Case{"ftp://127.0.0.1/x", "unsupported URL scheme"}, Case{srv.url("/to-file"), ""}}) {
    auto r = download(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().kind, MediaDownloadError::Kind::Failed) << c.url;
    EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << c.url << ": " << r.error().message;
  }
  // The redirect to a file was not followed into the file system.
  EXPECT_EQ(srv.requests_to("GET", "/to-file").size(), 1u);
}

TEST_F(TransferTest, RedirectToHttpIsFollowed) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  srv.serve("/real", ServedFile::of("RIFFdata"));
  srv.redirect("/short", "/real");
  auto r = download(srv.url("/short"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "RIFFdata");
}

// The body bound runs on the process clock from the head on; with virtual time it elapses at
// once while the body stalls.
TEST_F(TransferTest, BodyBoundElapsingGivesTheTimeoutText) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  Response stalled = Response::text(200, std::string(1000, 'x'), "application/octet-stream");
  stalled.partial_body = 10;
  stalled.after_partial = Response::After::Stall;
  srv.route("GET", "/slow", stalled);
  Response unannounced = Response::stream({{"abc", 0ms}}, "application/octet-stream");
  unannounced.chunked_unterminated = true;
  unannounced.after_partial = Response::After::Stall;
  srv.route("GET", "/slow-chunked", unannounced);

  VirtualClock clock;
  auto r = download(srv.url("/slow"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, MediaDownloadError::Kind::Failed);
  EXPECT_EQ(r.error().message, "媒体下载超时（120s，1000 字节）");

  auto c = download(srv.url("/slow-chunked"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "媒体下载超时（600s，0 字节）");
  srv.stop();
}

// --- reference image --------------------------------------------------------------------------

TEST(InitImageName, ExtensionComesFromTheKey) {
  struct Case {
    std::optional<std::string> key;
    std::string_view ext;
  };
  const Case cases[] = {
      {"refs/cat.jpeg", "jpeg"},
      {"cat.abcde", "abcde"},  // at bound: initMediaKey
      {"cat.abcdef", "png"},   // one past: initMediaKey
      {"cat.", "png"},
      {std::nullopt, "png"},
      {"", "png"},
      {"a.b.webp", "webp"},
      {"noext", "noext"},
      {"refs/noext", "png"},
      {"x.JPG", "JPG"},
      {"x.图", "图"},
      {"x.图片", "png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(synthesis::init_image_extension(c.key), c.ext) << c.key.value_or("<none>");
  }
  EXPECT_EQ(synthesis::init_image_file_name("inf-1", std::string("refs/cat.jpeg")), "sd-ref-inf-1.jpeg");
}

TEST_F(TransferTest, ReferenceImageIsWrittenDirectlyInThePrivateFolder) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  srv.serve("/ref", ServedFile::of("PNGBYTES"));
  fs::create_directories(private_dir());
  std::ofstream(private_dir() / "sd-ref-t1.jpeg") << "old content";

  auto p = init_image(srv.url("/ref?sig=1"), "t1", "refs/cat.jpeg");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p.value(), private_dir() / "sd-ref-t1.jpeg");
  auto content = util::read_file(p.value());
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content.value(), "PNGBYTES");

  synthesis::clean_init_image(p.value());
  EXPECT_FALSE(fs::exists(p.value()));
  synthesis::clean_init_image(p.value());  // gone already: nothing happens
  synthesis::clean_init_image(std::nullopt);
}

TEST_F(TransferTest, ReferenceImageFailuresLeaveNoFile) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  ServedFile broken = ServedFile::of("x");
  broken.get_status = 500;
  srv.serve("/broken", broken);
  srv.serve("/ref", ServedFile::of("PNG"));

  auto bad_status = init_image(srv.url("/broken"), "t2", std::nullopt);
  ASSERT_FALSE(bad_status.ok());
  EXPECT_EQ(bad_status.error(), "HTTP 500 Internal Server Error");
  EXPECT_FALSE(fs::exists(private_dir() / "sd-ref-t2.png"));

  // A key or an id that would put a separator into the name: refused before anything is fetched.
  for (auto [id, key] : {std::pair<std::string, std::string>{"t3", "x.a/b"}, {"../t4", "cat.png"}}) {
    auto r = init_image(srv.url("/ref"), id, key);
    ASSERT_FALSE(r.ok()) << id << " " << key;
    EXPECT_NE(r.error().find("非法文件名"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(srv.http().requests_to("GET", "/ref").empty());
  EXPECT_FALSE(fs::exists(fx.shell.data_dir() / "t4.png"));
  EXPECT_FALSE(fs::exists(private_dir() / "sd-ref-t3.a"));
}

// The reference image is held to the limit while it is read: a body that keeps coming is cut
// off just past it, a head announcing more is refused, and nothing stays on disk.
TEST_F(TransferTest, ReferenceImageReadStopsAtTheLimit) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  ServedFile endless = ServedFile::of(std::string(4 << 20, 'r'));
  endless.get_length = false;
  endless.chunked = true;
  srv.serve("/endless", endless);
  srv.serve("/announced", ServedFile::of(std::string(4 << 20, 'a')));

  auto cut = init_image(srv.url("/endless"), "t5", "cat.png", 1);
  ASSERT_FALSE(cut.ok());
  const std::string prefix = "参考图超过 1MB 上限（当前 ";
  ASSERT_EQ(cut.error().rfind(prefix, 0), 0u) << cut.error();
  const std::uint64_t stopped_at = std::stoull(cut.error().substr(prefix.size()));
  EXPECT_GT(stopped_at, 1'048'576u);
  EXPECT_LE(stopped_at, 1'048'576u + 64 * 1024);

  auto announced = init_image(srv.url("/announced"), "t6", "cat.png", 1);
  ASSERT_FALSE(announced.ok());
  EXPECT_EQ(announced.error(), "参考图超过 1MB 上限（当前 4194304 字节）");
  EXPECT_FALSE(fs::exists(private_dir() / "sd-ref-t5.png"));
  EXPECT_FALSE(fs::exists(private_dir() / "sd-ref-t6.png"));
}

// The reference image never takes the disk's last space: without room for the largest image
// allowed above the floor nothing is fetched, and once the free space falls below the floor
// while the image is written the read stops; neither leaves a file.
TEST_F(TransferTest, ReferenceImageLeavesTheDiskFloorFree) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  srv.serve("/ref", ServedFile::of(std::string(4 << 20, 'p')));
  constexpr std::uint64_t kFloor = engine::run_once::kPrivateDiskFloorBytes;
  constexpr std::uint64_t kLimit = 30 * perception::kBytesPerMb;
  // The free space each reading gives: the first `high_reads` ones `high`, the later ones `low`.
  auto disk_reading = [this](std::uint64_t high, int high_reads, std::uint64_t low) {
    auto reads = std::make_shared<int>(0);
    engine::Hooks h;
    h.private_free_bytes = [=](int, const fs::path&) -> std::optional<std::uint64_t> {
      return (*reads)++ < high_reads ? high : low;
    };
    engine::set_hooks(fx.state, h);
  };
  struct Case {
    const char* what;
    std::uint64_t high;
    int high_reads;
    std::uint64_t low;
    std::string error;
    std::size_t gets;
  };
  const Case cases[] = {
      {"no room for the limit", kFloor + kLimit - 1, 99, 0, "磁盘剩余空间不足（需保留 1024 MiB），未下载", 0},
      {"below the floor while writing", kFloor + kLimit, 2, kFloor - 1, "磁盘剩余空间不足（需保留 1024 MiB），已停止下载", 1},
  };
  for (const Case& c : cases) {
    srv.http().clear_requests();
    disk_reading(c.high, c.high_reads, c.low);
    auto r = init_image(srv.url("/ref"), "t8", "cat.png");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(srv.http().requests_to("GET", "/ref").size(), c.gets) << c.what;
    EXPECT_FALSE(fs::exists(private_dir() / "sd-ref-t8.png")) << c.what;
  }
  disk_reading(kFloor + kLimit, 99, 0);
  auto fits = init_image(srv.url("/ref"), "t8", "cat.png");
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fs::file_size(fits.value()), 4u << 20);
}

// The image goes to its file as it arrives: while the body stalls half-way, what came so far
// is already on disk.
TEST_F(TransferTest, ReferenceImageIsWrittenAsItArrives) {
  FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  const std::string image(300'000, 'i');
  ServedFile f = ServedFile::of(image);
  f.stall_at = 200'000;
  f.stall_gate = std::make_shared<testing::Gate>();
  srv.serve("/slow", f);

  Result<fs::path> got = err_text("not run");
  std::thread reader([&] { got = init_image(srv.url("/slow"), "t7", "cat.png", 1); });
  const fs::path file = private_dir() / "sd-ref-t7.png";
  const bool half_on_disk = testing::wait_until([&] {
    std::error_code ec;
    return fs::file_size(file, ec) == 200'000 && !ec;
  });
  f.stall_gate->open();
  reader.join();
  EXPECT_TRUE(half_on_disk);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(util::read_file(file).value_or(""), image);
}

// --- addresses --------------------------------------------------------------------------------

// Media addresses reach loopback, the LAN and the like only on the API's own host and port (as
// the API base names them); everywhere else the transfer is refused before any connection, with
// the same text whether a service listens there or not. A redirect is judged on its own hop.
TEST_F(TransferTest, InwardAddressesAreRefusedSaveTheApiHost) {
  HttpServer platform;
  testing::ApiBaseAt api(platform.base_url() + "/orv");
  HttpServer local;  // a service of the user's on another loopback port
  local.route("GET", "/in", Response::text(200, "LOCAL-SECRET"));
  local.route("PUT", "/out", Response::text(200, ""));
  std::string closed_url;
  {
    HttpServer gone;
    closed_url = gone.url("/in");
  }
  const std::string local_port = std::to_string(local.port());
  platform.route("GET", "/media/in", Response::text(200, "RIFFdata"));
  platform.route("PUT", "/media/out", Response::text(200, ""));
  platform.route("GET", "/media/moved", Response::redirect(302, "/media/in"));
  platform.route("GET", "/to-local", Response::redirect(302, local.url("/in")));
  platform.route("GET", "/to-local-name", Response::redirect(302, local.localhost_url("/in")));
  platform.route("GET", "/to-v6", Response::redirect(302, "http://[::1]:" + local_port + "/in"));

  for (const std::string& url :
       {local.url("/in"), closed_url, local.localhost_url("/in"), platform.localhost_url("/media/in"),
        "http://[::1]:" + local_port + "/in", "http://[::ffff:127.0.0.1]:" + local_port + "/in",
        "http://0.0.0.0:" + local_port + "/in", platform.url("/to-local"), platform.url("/to-local-name"),
        platform.url("/to-v6")}) {
    expect_gets_refused(url);
  }
  for (const std::string& url : {local.url("/out"), local.localhost_url("/out"), closed_url}) expect_put_refused(url);
  EXPECT_EQ(local.connection_count(), 0u);

  // The API's own host and port, directly or through a redirect of its own.
  for (const std::string& url : {platform.url("/media/in"), platform.url("/media/moved")}) {
    auto media = download(url);
    ASSERT_TRUE(media.ok()) << url << ": " << media.error().message;
    EXPECT_EQ(*media, "RIFFdata");
    auto ref = init_image(url, "t9", "cat.png");
    ASSERT_TRUE(ref.ok()) << url << ": " << ref.error();
    EXPECT_EQ(util::read_file(ref.value()).value_or(""), "RIFFdata");
  }
  auto put = upload(platform.url("/media/out"), "PNG", "image/png");
  EXPECT_TRUE(put.ok()) << put.error();
}

// The reserved ranges and the IPv6 forms that lead to an inward IPv4 address are refused by the
// check itself, with its text, not by a connection that happens to fail on this machine.
TEST_F(TransferTest, ReservedAndTranslatedAddressesAreRefusedByTheCheck) {
  HttpServer platform;
  testing::ApiBaseAt api(platform.base_url() + "/orv");
  const std::string port = std::to_string(platform.port());
  const std::vector<std::string> urls = {
      "http://[64:ff9b::7f00:1]:" + port + "/in", "http://[64:ff9b::a00:1]/in", "http://[64:ff9b:1::808:808]/in",
      "http://[2002:7f00:1::1]:" + port + "/in",  "http://[2001:0:4136:e378::1]/in", "http://[::ffff:0:a00:1]/in",
      "http://192.0.0.8/in", "http://198.18.0.1/in", "http://240.0.0.1/in", "http://255.255.255.255/in"};
  for (const std::string& url : urls) {
    auto media = download(url);
    ASSERT_FALSE(media.ok()) << url;
    EXPECT_EQ(media.error().message, kInwardRefused) << url;
  }
  EXPECT_EQ(platform.connection_count(), 0u);
}

// The exception belongs to an API base that gives its host as an address: an API base that names
// its host opens nothing inward, whatever that name resolves to now or later.
TEST_F(TransferTest, AnApiBaseGivenByNameExemptsNothing) {
  HttpServer platform;
  testing::ApiBaseAt api(platform.localhost_url("/orv"));
  platform.route("GET", "/media/in", Response::text(200, "RIFFdata"));
  platform.route("PUT", "/media/out", Response::text(200, ""));
  for (const std::string& url : {platform.localhost_url("/media/in"), platform.url("/media/in")})
    expect_gets_refused(url);
  expect_put_refused(platform.localhost_url("/media/out"));
  EXPECT_EQ(platform.connection_count(), 0u);
}

// An address of one of this machine's interfaces outside the ranges the check knows by heart;
// none when the machine has only loopback and private ones.
std::optional<std::string> own_unlisted_address() {
  const auto local = util::local_addresses();
  if (!local) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  for (const auto& a : local->ipv4)
    if (util::is_public_ipv4(a) && ::inet_ntop(AF_INET, a.data(), text, sizeof text)) return std::string(text);
  for (const auto& a : local->ipv6)
    if (util::is_public_ipv6(a) && ::inet_ntop(AF_INET6, a.data(), text, sizeof text)) return std::string(text);
  return std::nullopt;
}

// A service listening on one of the machine's own interface addresses is this machine, however
// public that address looks: refused directly and at the end of redirects off the platform. In a
// network namespace of the test's own, whose link has a public address and a router.
TEST_F(TransferTest, TheMachinesOwnInterfaceAddressesAreRefused) {
  ORVANTA_IN_NET_NAMESPACE();
  testing::ip({"link", "set", "lo", "up"});
  testing::ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
  testing::ip({"link", "set", "lan0", "up"});
  testing::ip({"link", "set", "lan1", "up"});
  testing::ip({"addr", "add", "93.184.216.5/24", "dev", "lan0"});
  testing::ip({"route", "add", "default", "via", "93.184.216.1", "dev", "lan0"});
  const auto own = own_unlisted_address();
  if (!own) GTEST_SKIP() << "no interface address outside the listed ranges";
  HttpServer platform;
  testing::ApiBaseAt api(platform.base_url() + "/orv");
  HttpServer local(testing::HttpServerOptions{.address = *own});
  local.route("GET", "/in", Response::text(200, "LOCAL-SECRET"));
  local.route("PUT", "/out", Response::text(200, ""));
  platform.route("GET", "/hop1", Response::redirect(302, "/hop2"));
  platform.route("GET", "/hop2", Response::redirect(302, local.url("/in")));

  for (const std::string& url : {local.url("/in"), platform.url("/hop1")}) expect_gets_refused(url);
  expect_put_refused(local.url("/out"));
  EXPECT_EQ(local.connection_count(), 0u);
  EXPECT_EQ(platform.requests_to("GET", "/hop2").size(), 2u);
}

// --- product upload ---------------------------------------------------------------------------

TEST_F(TransferTest, ProductIsPutWithItsMimeType) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("PUT", "/out/a.wav", Response::text(200, ""));
  auto r = upload(srv.url("/out/a.wav?X-Sig=abc"), std::string("RIFF\0\1", 6), "audio/wav");
  ASSERT_TRUE(r.ok()) << r.error();
  auto rqs = srv.requests_to("PUT", "/out/a.wav");
  ASSERT_EQ(rqs.size(), 1u);
  EXPECT_EQ(rqs[0].header("Content-Type").value_or(""), "audio/wav");
  EXPECT_EQ(rqs[0].body, std::string("RIFF\0\1", 6));
  EXPECT_EQ(rqs[0].query, "X-Sig=abc");
}

// The error names the address without its query (a signed URL carries its credentials there)
// and the status; the answer's body stays out of it.
TEST_F(TransferTest, RefusedUploadNamesStatusWithoutTheQueryOrTheAnswer) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("PUT", "/out/p.png", Response::text(403, "<Error>AccessDenied: internal-bucket-7</Error>"));
  srv.route("PUT", "/out/empty.png", Response::text(500, ""));

  auto r = upload(srv.url("/out/p.png?X-Amz-Signature=secret#frag"), "PNG", "image/png");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "PUT " + srv.url("/out/p.png") + " 403 Forbidden");

  auto empty = upload(srv.url("/out/empty.png?sig=1"), "PNG", "image/png");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "PUT " + srv.url("/out/empty.png") + " 500 Internal Server Error");
}

TEST_F(TransferTest, UploadTransportFailureGivesItsOwnText) {
  HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  Response dropped;
  dropped.close_without_answer = true;
  srv.route("PUT", "/out/x.png", dropped);
  auto r = upload(srv.url("/out/x.png?sig=secret"), "PNG", "image/png");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_NE(r.error().rfind("PUT ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("secret"), std::string::npos);
}

TEST(UrlWithoutQuery, CutsQueryAndFragment) {
  EXPECT_EQ(url_without_query("https://h/p/a.png?sig=1&x=2"), "https://h/p/a.png");
  EXPECT_EQ(url_without_query("https://h/p#f?x"), "https://h/p");
  EXPECT_EQ(url_without_query("https://h/p"), "https://h/p");
}

}  // namespace
}  // namespace orvanta::task
