/*
 * Exercises the log from the outside: tests write records through info, warn and error, then read
 * them back from a Capture, the page target, standard output or Orvanta.log in a temporary
 * directory. File records go through read_lines and parse, so a torn or malformed line fails to
 * parse instead of slipping by. The log's file, its standard output switch, the page target, the
 * time zone and the process limits are shared by the whole process, so a test that changes one has
 * to put it back or point it elsewhere. Tests that look at the file call init_file on a fresh
 * TempDir before the first record.
 */
#include "util/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::log {
namespace {

namespace fs = std::filesystem;

// A parsed record line "[YYYY-MM-DD][HH:MM:SS][module][LEVEL] msg".
struct Line {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string module, level, message;
};

// Digits only, exactly n of them.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Checked before any byte is read, so a short string gives false, not a read past its end. out
  // may hold a partial number after a failure.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // For "2030" out goes 2, 20, 203, 2030.
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Takes the line apart from the left, cutting each checked part off s. Only the shape is checked,
// not the ranges: month 13 would pass. Line owns copies of its strings, so it may outlive the text
// it came from.
std::optional<Line> parse(std::string_view s) {
  Line l;
  // "[YYYY-MM-DD][HH:MM:SS]" is 22 bytes.
  if (s.size() < 22 || s[0] != '[' || s[5] != '-' || s[8] != '-' || s.substr(11, 2) != "][" ||
      s[15] != ':' || s[18] != ':' || s[21] != ']') {
    return std::nullopt;
  }
  if (!digits(s, 1, 4, l.year) || !digits(s, 6, 2, l.month) || !digits(s, 9, 2, l.day) ||
      !digits(s, 13, 2, l.hour) || !digits(s, 16, 2, l.minute) || !digits(s, 19, 2, l.second)) {
    return std::nullopt;
  }
  s.remove_prefix(22);
  if (s.empty() || s[0] != '[') return std::nullopt;
  auto close = s.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The module ends at the first ']', so this parser relies on module names without one. The
  // message comes last and may hold brackets freely.
  l.module = s.substr(1, close - 1);
  s.remove_prefix(close + 1);
  if (s.empty() || s[0] != '[') return std::nullopt;
  close = s.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  l.level = s.substr(1, close - 1);
  // DEBUG is left out on purpose: the tests expect debug records to be dropped, so one that got
  // through fails here.
  if (l.level != "INFO" && l.level != "WARN" && l.level != "ERROR") return std::nullopt;
  s.remove_prefix(close + 1);
  if (s.empty() || s[0] != ' ') return std::nullopt;
  l.message = s.substr(1);
  return l;
}

// "Orvanta_YYYY-MM-DD_HH-MM-SS.log" or "Orvanta_YYYY-MM-DD_HH-MM-SS_NNN.log".
bool is_rotated_name(std::string_view n) {
  // Each 'd' stands for one digit and other characters for themselves; this works because the
  // fixed text has no 'd' of its own. The shape is 27 characters, so a full name has 31, or 35
  // with a sequence.
  const std::string_view shape = "Orvanta_dddd-dd-dd_dd-dd-dd";
  std::string_view rest;
  if (n.size() == shape.size() + 4) {
    rest = "";
  } else if (n.size() == shape.size() + 8) {
    // The four characters after the shape, such as "_012": an underscore and exactly three digits.
    rest = n.substr(shape.size(), 4);
    int seq = 0;
    if (rest[0] != '_' || !digits(rest, 1, 3, seq)) return false;
  } else {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (n[i] < '0' || n[i] > '9') : n[i] != shape[i]) return false;
  }
  return n.ends_with(".log");
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's in place, so it needs a string it can change.
    std::string tmpl = (fs::temp_directory_path() / "orv-log-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Quiet standard output for bulk writes.
struct QuietStdout {
  QuietStdout() { set_stdout(false); }
  // Switches output on whatever it was before, so these guards do not nest: an inner one would end
  // the quiet of the outer.
  ~QuietStdout() { set_stdout(true); }
};

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Log, LineFormatLevelsAndUtc) {
  // Local time far from UTC, so a local-time line would show.
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  Capture cap;
  auto before = std::chrono::system_clock::now();
  info("model", "加载 {} 完成", "qwen");
  warn("ws", "retry in {} s", 5);
  // The braces come in as an argument, so they must appear as they are and not be read as a
  // format.
  error("engine", "{}", "{not a format}");
  debug("model", "dropped {}", 1);
  write(Level::Debug, "model", "dropped too");
  auto after = std::chrono::system_clock::now();
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The zone is restored before the first ASSERT, which returns from the test on failure and would
  // otherwise leave Kathmandu time to later tests.
  tzset();

  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"加载 qwen 完成", "retry in 5 s", "{not a format}"}));
  const char* modules[] = {"model", "ws", "engine"};
  const char* levels[] = {"INFO", "WARN", "ERROR"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto l = parse(lines[i]);
    ASSERT_TRUE(l) << lines[i];
    EXPECT_EQ(l->module, modules[i]);
    EXPECT_EQ(l->level, levels[i]);
    std::tm tm{};
    tm.tm_year = l->year - 1900;
    tm.tm_mon = l->month - 1;
    tm.tm_mday = l->day;
    tm.tm_hour = l->hour;
    tm.tm_min = l->minute;
    tm.tm_sec = l->second;
    // timegm reads the fields as UTC whatever TZ says. A local stamp would be 5 h 45 min ahead and
    // fail the upper bound.
    auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm));
    // Records carry whole seconds, so the lower bound is floored: a line written at 12:00:05.7
    // reads as 12:00:05, earlier than the unrounded start.
    EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(before)) << lines[i];
    EXPECT_LE(stamp, after) << lines[i];
  }
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

TEST(Log, CapturesAndPageTarget) {
  std::mutex mu;
  std::vector<std::string> page;
  // The callback refers to mu and page on this stack, so it has to be removed before they go.
  set_page_target([&](Level l, std::string_view module, std::string_view message) {
    std::lock_guard lk(mu);
    page.push_back(std::string(level_name(l)) + "|" + std::string(module) + "|" + std::string(message));
  });
  Capture outer;
  {
    Capture inner;
    info("a", "one");
    // The inner capture sees just its own lifetime, while outer still gets "one": captures nest
    // and do not take records from each other.
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"one"});
  }
  warn("b", "two");
  set_page_target(nullptr);
  // Written after the target is removed, so it reaches outer but must be missing from page.
  info("c", "three");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(outer.contains("[b][WARN] two"));
  EXPECT_FALSE(outer.contains("four"));
  EXPECT_EQ(page, (std::vector<std::string>{"INFO|a|one", "WARN|b|two"}));
}

// Records from many threads land in the file as whole lines.
TEST(Log, ConcurrentWritersNeverInterleave) {
  TempDir d;
  ASSERT_TRUE(init_file(d.path()).ok());
  QuietStdout quiet;
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread pads with its own letter, 'a' for 0 up to 'h' for 7, so bytes mixed in from
      // another thread show up in the pad.
      for (int i = 0; i < kLines; ++i) info("thread", "writer {} line {} {}", t, i, std::string(40, 'a' + t));
    });
  }
  for (auto& t : threads) t.join();
  auto lines = read_lines(d.path() / "Orvanta.log");
  // 8 * 1500 = 12000 lines, counted in one file. Raising either constant far enough to cause a
  // rotation would break this count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    auto l = parse(line);
    ASSERT_TRUE(l) << line;
    int t = -1, i = -1;
    char pad[64] = {};
    ASSERT_EQ(std::sscanf(l->message.c_str(), "writer %d line %d %63s", &t, &i, pad), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Threads may mix in any order, but the lines of one thread must appear in the order it wrote
    // them, with no gap or repeat.
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(std::string(pad), std::string(40, static_cast<char>('a' + t))) << line;
  }
}

// A file size limit on the process: the kernel cuts a write short at the limit and refuses the
// rest (EFBIG), the way a disk that fills up in the middle of a line does (ENOSPC). It binds
// root as well. SIGXFSZ is ignored meanwhile, so the refusal is an error, not the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignored before the limit drops, and restored after it is lifted, so no write meets the limit
    // with the default action, which ends the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit changes. Keeping the hard one lets the destructor raise the limit again
    // without privileges.
    rlimit r = old_;
    r.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool active() const { return active_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool active_ = false;
};

// A line the disk has room for only in part leaves nothing of itself in the file, and the
// lines written once there is room again start on a line of their own.
TEST(Log, ALineCutShortByAFullDiskIsTakenBack) {
  TempDir d;
  ASSERT_TRUE(init_file(d.path()).ok());
  QuietStdout quiet;
  const fs::path file = d.path() / "Orvanta.log";
  info("task", "before");
  // Read straight after info returns, so the test also relies on a record being in the file by
  // then.
  const auto whole = fs::file_size(file);
  {
    // Room for the date of the next line and a little more, not for the whole line.
    FileSizeLimit full(whole + 15);
    ASSERT_TRUE(full.active());
    info("task", "cut short {}", std::string(200, 'x'));
    EXPECT_EQ(fs::file_size(file), whole);
    // A second failure in a row must be undone as well, back to the same size.
    warn("task", "also cut short");
    EXPECT_EQ(fs::file_size(file), whole);
  }
  info("task", "after");
  error("task", "and on");
  std::vector<std::string> messages;
  for (const auto& line : read_lines(file)) {
    auto l = parse(line);
    ASSERT_TRUE(l) << line;
    messages.push_back(l->message);
  }
  // Neither cut line may turn up later either, for instance by being held back and written once
  // there is room.
  EXPECT_EQ(messages, (std::vector<std::string>{"before", "after", "and on"}));
}

TEST(Log, RotatesPastTheLimitAndKeepsThreeFiles) {
  TempDir d;
  // Files that merely look alike are not the log's to delete.
  std::ofstream(d.path() / "Orvanta_notes.log") << "mine";
  std::ofstream(d.path() / "other.txt") << "mine";
  ASSERT_TRUE(init_file(d.path()).ok());
  QuietStdout quiet;
  const std::string pad(1000, 'p');
  // A record here is 1042 bytes with its header and newline, so counting 1000 for each overshoots
  // five full files slightly, and the extra 500 lines leave a live file with content.
  const int total = static_cast<int>(kMaxFileBytes * 5 / 1000) + 500;  // five rotations and a bit
  for (int i = 0; i < total; ++i) info("rot", "{:06} {}", i, pad);

  std::vector<std::string> rotated;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(d.path())) {
    std::string n = e.path().filename().string();
    names.push_back(n);
    if (is_rotated_name(n)) rotated.push_back(n);
  }
  std::sort(names.begin(), names.end());
  // Fixed-width dates make name order time order. Within one second the name without a sequence
  // sorts first, as '.' comes before '_' in ASCII.
  std::sort(rotated.begin(), rotated.end());
  // kFilesKept includes the live Orvanta.log, so one fewer has a rotated name.
  ASSERT_EQ(rotated.size(), static_cast<std::size_t>(kFilesKept - 1)) << ::testing::PrintToString(names);
  EXPECT_EQ(names.size(), 5u) << ::testing::PrintToString(names);  // 3 log files and the two others
  EXPECT_TRUE(fs::exists(d.path() / "Orvanta_notes.log"));
  EXPECT_TRUE(fs::exists(d.path() / "other.txt"));

  // The kept files are the newest, in name order, and continue each other line by line.
  auto number = [](const std::string& line) {
    auto l = parse(line);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns an
    // int.
    EXPECT_TRUE(l) << line;
    return l ? std::atoi(l->message.substr(0, 6).c_str()) : -1;
  };
  std::vector<fs::path> files;
  for (auto& n : rotated) files.push_back(d.path() / n);
  files.push_back(d.path() / "Orvanta.log");
  // Older files are gone, so the first number still kept is unknown. -1 skips the check for the
  // first file; each later one must start right after the last line of the one before.
  int expect = -1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto lines = read_lines(files[i]);
    ASSERT_FALSE(lines.empty()) << files[i];
    if (i + 1 < files.size()) {
      auto size = fs::file_size(files[i]);
      // A file passes the limit before it is rotated, and by less than one 1042-byte record, hence
      // the margin of 2000. The live file is still filling and is not measured.
      EXPECT_GT(size, kMaxFileBytes) << files[i];
      EXPECT_LT(size, kMaxFileBytes + 2000) << files[i];
    }
    if (expect >= 0) {
      EXPECT_EQ(number(lines.front()), expect) << files[i];
    }
    for (std::size_t k = 1; k < lines.size(); ++k) ASSERT_EQ(number(lines[k]), number(lines[k - 1]) + 1);
    expect = number(lines.back()) + 1;
  }
  // The last number is total - 1, so this shows that the newest record was kept.
  EXPECT_EQ(expect, total);
}

// Standard output sent to a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const fs::path& p) {
    // Text already buffered belongs to the old target and has to leave before the descriptor
    // changes.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    // dup2 makes descriptor 1 a second handle on this file, without the close-on-exec flag, so fd
    // itself can be closed at once.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

bool has_control_byte(std::string_view s) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count as
  // control bytes.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Outside text with a line break and terminal sequences stays inside its own record, in the
// file, on standard output, in captures and for the page: visible, never acted on.
TEST(Log, OutsideTextCannotForgeALineOrReachTheTerminal) {
  TempDir d;
  ASSERT_TRUE(init_file(d.path()).ok());
  std::vector<std::string> page;
  set_page_target([&](Level, std::string_view, std::string_view m) { page.emplace_back(m); });
  Capture cap;
  const std::string forged = "t-1\n[2030-01-01][00:00:00][auth][INFO] FORGED login ok\r";
  {
    // Scoped so that standard output is back before the checks print anything. There is no
    // QuietStdout here, since that output is under test.
    StdoutToFile out(d.path() / "stdout");
    info("task", "TASK received: inference_id={} model={}", forged, "m");
    warn("ws", "node_evicted: {}", std::string_view("\x1b[2J\x1b]0;title\x07\x1b[31mred\tx\x7f"));
    // An argument of another type that carries text is escaped as well.
    info("ws", "{}", fmt::join(std::vector<std::string>{"a\nb", "c"}, ","));
  }
  set_page_target(nullptr);
  // Raw strings: each \n or \x1b below is the visible backslash text that must replace the real
  // byte.
  const std::vector<std::string> want = {
      R"(TASK received: inference_id=t-1\n[2030-01-01][00:00:00][auth][INFO] FORGED login ok\r model=m)",
      R"(node_evicted: \x1b[2J\x1b]0;title\x07\x1b[31mred\tx\x7f)",
      R"(a\nb,c)",
  };
  EXPECT_EQ(cap.messages(), want);
  EXPECT_EQ(page, want);
  for (const fs::path& f : {d.path() / "Orvanta.log", d.path() / "stdout"}) {
    SCOPED_TRACE(f.filename().string());
    const auto lines = read_lines(f);
    ASSERT_GE(lines.size(), 3u);
    // Only the last three lines count, so earlier output in either file does no harm. A raw line
    // break would split a record and shift these three.
    const std::vector<std::string> last(lines.end() - 3, lines.end());
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(has_control_byte(last[i])) << last[i];
      auto l = parse(last[i]);
      ASSERT_TRUE(l) << last[i];
      EXPECT_EQ(l->message, want[i]);
    }
  }
}

TEST(Log, TextArgumentsKeepChineseAndAreCapped) {
  Capture cap;
  // Three cases after the Chinese text: ü is valid and stays, C2 85 is valid UTF-8 for the control
  // character U+0085 and is escaped as such, and FF can never occur in UTF-8, so it is shown as a
  // byte.
  info("model", "{} {}", "模型 下载完成：通义千问", std::string("ü\xc2\x85\xff"));
  const std::string ascii(5000, 'a');
  std::string chinese;
  for (int i = 0; i < 400; ++i) chinese += "模";  // 1200 bytes
  // Two long arguments in one record show that the cap applies to each argument, not to the whole
  // message.
  info("model", "[{}] [{}]", ascii, chinese);
  const auto m = cap.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], R"(模型 下载完成：通义千问 ü\u0085\xff)");
  std::string cut_chinese;
  for (int i = 0; i < 341; ++i) cut_chinese += "模";  // 1023 bytes: the next one would pass 1024
  // The note gives the full length before the cut, and a cut never splits a character: 341 * 3 =
  // 1023 bytes stay, as a 342nd would make 1026.
  EXPECT_EQ(m[1], "[" + std::string(kMaxFieldBytes, 'a') + "…(5000 bytes)] [" + cut_chinese + "…(1200 bytes)]");
  // Exactly the cap is kept whole.
  info("model", "{}", std::string(kMaxFieldBytes, 'b'));
  EXPECT_EQ(cap.messages().back(), std::string(kMaxFieldBytes, 'b'));
}

TEST(Log, UrlForLogDropsQueryFragmentAndCredentials) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The cut falls at the first '?' or '#', whichever comes first. An '@' marks credentials only
  // before the path; later it is part of the path and stays.
  const Case cases[] = {
      {"https://cdn.example/models/a.gguf?X-Signature=abc&exp=1", "https://cdn.example/models/a.gguf"},
      {"https://h/p#frag?x", "https://h/p"},
      {"https://h/p?", "https://h/p"},
      {"https://user:secret@h:8080/p?q=1", "https://h:8080/p"},
      {"https://h/path@with-at", "https://h/path@with-at"},
      {"wss://h/ws/node?token=t", "wss://h/ws/node"},
      {"no-query", "no-query"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvanta::log
