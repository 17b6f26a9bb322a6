// The partial-file GET: how the caller's decision lands in the file, the range it asks for,
// and what it reports when the file cannot be opened or written.
#include "util/download.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fakes/http_server.hpp"
#include "util/own_file.hpp"

namespace orvanta::util {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::Response;

class PartialGetTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  HttpServer srv;
  HttpClient client{rt.executor()};
  fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-dl-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  fs::path part = dir / "file.part";

  ~PartialGetTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void put(const std::string& text) { std::ofstream(part, std::ios::binary) << text; }
  std::string slurp() const {
    std::ifstream in(part, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  PartialGetResult fetch(PartialGet g) { return rt.block_on(fetch_to_partial(client, std::move(g))); }
};

TEST_F(PartialGetTest, TheDecisionLandsInTheFileWhenEverItIsMade) {
  struct Case {
    std::string label;
    Response answer;
    WriteMode mode;
    std::string file_after;  // the partial file held "0123456789" before
    bool completes;          // the client's answer is a success
  };
  const std::vector<Case> cases = {
      {"append", Response::text(206, "abc"), WriteMode::Append, "0123456789abc", true},
      {"restart", Response::text(200, "whole"), WriteMode::Restart, "whole", true},
      {"restart without body", Response::text(200, ""), WriteMode::Restart, "", true},
      {"skip", Response::text(404, "not found"), WriteMode::Skip, "0123456789", true},
      {"stop", Response::text(200, "whole"), WriteMode::Stop, "0123456789", false},
  };
  for (const auto& c : cases) {
    for (int variant = 0; variant < 3; ++variant) {
      const bool on_head = variant == 1;
      const bool held = variant == 2;  // the caller opened the partial file
      SCOPED_TRACE(c.label + (on_head ? " (on head)" : "") + (held ? " (held open)" : ""));
      srv.route("GET", "/f", c.answer);
      srv.clear_requests();
      put("0123456789");
      int decided = 0, opened = 0;
      std::size_t reported = 0;
      PartialGet g{.url = srv.url("/f"), .part = part, .offset = 10};
      UniqueFd held_fd;
      if (held) {
        auto own = open_own_for_append(part, 0644);
        ASSERT_TRUE(own.ok());
        ASSERT_EQ(own->size, 10u);
        held_fd = std::move(own->fd);
        g.part_fd = held_fd.get();
      }
      g.headers.emplace_back("If-Range", "\"v1\"");
      g.decide_on_head = on_head;
      g.decide = [&](const HttpHead& h) {
        ++decided;
        EXPECT_EQ(h.status, c.answer.status);
        return c.mode;
      };
      g.opened = [&] {
        ++opened;
        return true;
      };
      g.written = [&](std::size_t n) {
        reported += n;
        return true;
      };
      PartialGetResult r = fetch(std::move(g));
      EXPECT_EQ(slurp(), c.file_after);
      EXPECT_EQ(decided, 1);
      EXPECT_EQ(r.decision, c.mode);
      const bool writes = c.mode == WriteMode::Append || c.mode == WriteMode::Restart;
      EXPECT_EQ(opened, writes ? 1 : 0);
      EXPECT_EQ(r.http.ok(), c.completes);
      EXPECT_EQ(r.written, reported);
      EXPECT_EQ(r.written, writes ? c.answer.body.size() : 0u);
      ASSERT_TRUE(r.head);
      EXPECT_EQ(r.head->status, c.answer.status);
      EXPECT_FALSE(r.file_error);
      auto rqs = srv.requests_to("GET", "/f");
      ASSERT_EQ(rqs.size(), 1u);
      EXPECT_EQ(rqs[0].header("Range"), "bytes=10-");
      EXPECT_EQ(rqs[0].header("If-Range"), "\"v1\"");
      EXPECT_EQ(rqs[0].header("User-Agent"), std::string(kDownloadUserAgent));
    }
  }
}

// A held partial file that is empty already is not truncated for a restart: ext4 writes a file
// truncated to nothing out to the disk when it is closed, which held a download's end for half a
// second a GiB. Truncation stamps the file's modification time even when its size stays, so an
// old time that survives shows the file was left alone.
TEST_F(PartialGetTest, ARestartLeavesAnEmptyHeldFileUntruncated) {
  srv.route("GET", "/f", Response::text(200, ""));
  auto own = open_own_for_append(part, 0644);
  ASSERT_TRUE(own.ok());
  UniqueFd held_fd = std::move(own->fd);
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::futimens(held_fd.get(), old_times), 0);
  PartialGet g{.url = srv.url("/f"), .part = part};
  g.part_fd = held_fd.get();
  g.decide = [](const HttpHead&) { return WriteMode::Restart; };
  PartialGetResult r = fetch(std::move(g));
  ASSERT_TRUE(r.http.ok());
  EXPECT_EQ(r.decision, WriteMode::Restart);
  struct stat st {};
  ASSERT_EQ(::fstat(held_fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "the empty partial file was truncated";
}

TEST_F(PartialGetTest, AStopBeforeAPieceKeepsTheFileUntouched) {
  srv.route("GET", "/f", Response::text(200, "whole"));
  put("0123456789");
  bool decided = false;
  PartialGet g{.url = srv.url("/f"), .part = part};
  g.decide = [&](const HttpHead&) {
    decided = true;
    return WriteMode::Restart;
  };
  g.proceed = [] { return false; };
  PartialGetResult r = fetch(std::move(g));
  EXPECT_FALSE(decided);  // the decision waits for a piece that is allowed in
  EXPECT_EQ(slurp(), "0123456789");
  ASSERT_FALSE(r.http.ok());
  EXPECT_EQ(r.http.error().kind, HttpError::Kind::Aborted);
  EXPECT_FALSE(srv.requests_to("GET", "/f").at(0).header("Range"));  // offset 0 asks for all
}

TEST_F(PartialGetTest, FileFailuresNameTheirStep) {
  srv.route("GET", "/f", Response::text(206, "abc"));
  struct Case {
    std::string label;
    fs::path part;
    WriteMode mode;
    bool opening;
    std::string reason;  // the system's, in Chinese: it reaches the page
  };
  const std::vector<Case> cases = {
      {"create in a missing folder", dir / "missing" / "x.part", WriteMode::Restart, true, "文件或目录不存在"},
      {"append in a missing folder", dir / "missing" / "x.part", WriteMode::Append, true, "文件或目录不存在"},
      {"write to a full device", "/dev/full", WriteMode::Append, false, "磁盘空间不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PartialGet g{.url = srv.url("/f"), .part = c.part};
    g.decide = [&](const HttpHead&) { return c.mode; };
    PartialGetResult r = fetch(std::move(g));
    ASSERT_TRUE(r.file_error);
    EXPECT_EQ(r.file_error->opening, c.opening);
    EXPECT_EQ(r.file_error->appending, c.mode == WriteMode::Append);
    EXPECT_EQ(r.file_error->text, c.reason);
    EXPECT_EQ(r.written, 0u);
  }
}

// A link planted at the partial file's name (in a folder another user can write) is never
// written through: the open fails, and what the link names keeps its bytes.
TEST_F(PartialGetTest, ALinkAtThePartIsNeverFollowed) {
  srv.route("GET", "/f", Response::text(200, "model bytes"));
  const fs::path victim = dir / "victim";
  for (WriteMode mode : {WriteMode::Append, WriteMode::Restart}) {
    SCOPED_TRACE(mode == WriteMode::Append ? "append" : "restart");
    std::ofstream(victim, std::ios::binary) << "secret";
    fs::remove(part);
    fs::create_symlink(victim, part);
    PartialGet g{.url = srv.url("/f"), .part = part};
    g.decide = [&](const HttpHead&) { return mode; };
    PartialGetResult r = fetch(std::move(g));
    ASSERT_TRUE(r.file_error);
    EXPECT_TRUE(r.file_error->opening);
    EXPECT_EQ(r.file_error->text, "符号链接层数过多");
    EXPECT_EQ(r.written, 0u);
    std::ifstream in(victim, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "secret");
  }
}

}  // namespace
}  // namespace orvanta::util
