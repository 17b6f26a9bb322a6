#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fakes/temp_dir.hpp"
#include "fakes/test_paths.hpp"
#include "shell/context.hpp"
#include "shell/desktop_entry.hpp"
#include "util/fs.hpp"

namespace orvanta::shell {
namespace {

TEST(Context, WindowAndIdentity) {
  auto c = build_app_context();
  ASSERT_TRUE(c.ok()) << c.error();
  const AppContext& ctx = c.value();
  EXPECT_EQ(ctx.identifier, "com.orvanta.supply-client");
  EXPECT_EQ(ctx.product_name, "Orvanta");
  EXPECT_EQ((std::tuple{ctx.version.major, ctx.version.minor, ctx.version.patch}), (std::tuple{0u, 4u, 9u}));
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "Orvanta orvanta");
  EXPECT_EQ((std::pair{ctx.window.width, ctx.window.height}), (std::pair{1100, 720}));
  EXPECT_EQ((std::pair{ctx.window.min_width, ctx.window.min_height}), (std::pair{960, 600}));
  EXPECT_FALSE(ctx.window.centered);
  EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"orvanta"});
}

TEST(Context, VersionText) {
  for (const char* bad : {"", "0.4", "0.4.9.1", "v0.4.9", "0.04.9", "0.4.x", "0..9", "1.2.3-beta", " 1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
  auto v = parse_semver("10.0.123");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((std::tuple{v->major, v->minor, v->patch}), (std::tuple{10u, 0u, 123u}));
}

TEST(Context, IconIsTheMarkOnARoundedSquare) {
  const IconPixels px = product_icon();
  static_assert(sizeof(px) == 4096);
  auto at = [&](int x, int y) { return &px[static_cast<std::size_t>((y * kIconSize + x) * 4)]; };
  EXPECT_EQ(at(0, 0)[3], 0);  // rounded corner: transparent
  EXPECT_EQ(at(16, 30)[3], 255);
  EXPECT_LT(at(16, 30)[0], 40);  // deep blue background
  EXPECT_GT(at(16, 30)[2], at(16, 30)[0]);
  EXPECT_GT(at(16, 9)[2], 200);  // blue node at the top
  EXPECT_GT(at(9, 23)[1], 150);  // green node bottom left
  EXPECT_GT(at(23, 23)[0], 200);  // amber node bottom right
}

TEST(DesktopEntry, ExecQuoting) {
  struct Case {
    const char* path;
    const char* quoted;
  };
  const Case cases[] = {
      {"/usr/bin/orvanta", R"("/usr/bin/orvanta")"},
      {"/opt/My Apps/orvanta", R"("/opt/My Apps/orvanta")"},
      {"/a\"b/$x`y", R"("/a\\"b/\\$x\\`y")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/orvanta", R"("/100%%/orvanta")"},
  };
  for (const Case& c : cases) {
    auto q = quote_exec_path(c.path);
    ASSERT_TRUE(q.ok()) << c.path;
    EXPECT_EQ(q.value(), c.quoted) << c.path;
  }
  EXPECT_FALSE(quote_exec_path("/a\nb").ok());

  auto text = desktop_entry_text("/opt/orvanta/orvanta");
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Exec=\"/opt/orvanta/orvanta\" %u\n"), std::string::npos);
  EXPECT_NE(text->find("MimeType=x-scheme-handler/orvanta;"), std::string::npos);
  EXPECT_EQ(xdg_mime_command(),
            (std::vector<std::string>{"xdg-mime", "default", "orvanta-handler.desktop", "x-scheme-handler/orvanta"}));
}

// An installed copy (<prefix>/bin/orvanta with the entry its installation put under
// <prefix>/share/applications) registers the scheme through that entry; a program run from its
// build folder has none and writes its own. The name is the one the installation gives it.
TEST(DesktopEntry, AnInstalledCopyIsKnownByTheEntryBesideIt) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path prefix = dir.path() / "usr";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "applications");
  fs::create_directories(dir.path() / "build" / "src" / "shell");
  const fs::path entry = prefix / "share" / "applications" / std::string(kInstalledDesktopFileName);
  EXPECT_EQ(installed_desktop_entry(prefix / "bin" / "orvanta"), std::nullopt);  // no entry yet
  ASSERT_TRUE(util::atomic_write(entry, "[Desktop Entry]\n", 0644).ok());
  EXPECT_EQ(installed_desktop_entry(prefix / "bin" / "orvanta"), entry);
  EXPECT_EQ(installed_desktop_entry(dir.path() / "build" / "src" / "shell" / "orvanta"), std::nullopt);
  EXPECT_EQ(installed_desktop_entry(prefix / "share" / "orvanta"), std::nullopt);
  EXPECT_EQ(xdg_mime_command(kInstalledDesktopFileName),
            (std::vector<std::string>{"xdg-mime", "default", std::string(kInstalledDesktopFileName),
                                      "x-scheme-handler/orvanta"}));

  auto installed = util::read_file(orvanta::testing::source_dir() / "packaging" / std::string(kInstalledDesktopFileName));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_NE(installed.value().find("\nMimeType=x-scheme-handler/orvanta;\n"), std::string::npos);
}

// The scheme's handler goes only where nobody else can put one in its place: the user's
// applications folder (the run-time entry's, and where the desktop looks an entry's name up
// first) and the folder of mimeapps.list keep the folder rule, or nothing is written and the
// scheme is left unregistered.
TEST(DesktopEntry, TheHandlerIsWrittenOnlyWhereNobodyElseCanPutOneInItsPlace) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* data_home;    // XDG_DATA_HOME, below the test's folder
    const char* config_home;  // XDG_CONFIG_HOME, below the test's folder
    bool installed;
    const char* refused;  // the folder named in the refusal, below the test's folder; null: registered
  };
  const Case cases[] = {
      {"run from its folder", "mine/data", "mine/config", false, nullptr},
      {"installed", "mine/data", "mine/config", true, nullptr},
      {"run from its folder, data under a folder open to all", "open/data", "mine/config", false,
       "open/data/applications"},
      {"installed, data under a folder open to all", "open/data", "mine/config", true, "open/data/applications"},
      {"run from its folder, configuration under a folder open to all", "mine/data", "open/config", false,
       "open/config"},
      {"installed, configuration under a folder open to all", "mine/data", "open/config", true, "open/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    for (const char* d : {"mine", "open"}) {
      fs::create_directories(base / d);
      fs::permissions(base / d, fs::perms(0755));
    }
    fs::permissions(base / "open", fs::perms(0777));
    const fs::path prefix = base / "usr";
    fs::create_directories(prefix / "share" / "applications");
    ASSERT_TRUE(util::atomic_write(prefix / "share" / "applications" / std::string(kInstalledDesktopFileName),
                                   "[Desktop Entry]\n", 0644)
                    .ok());
    const fs::path exe = c.installed ? prefix / "bin" / "orvanta" : base / "build" / "orvanta";
    const std::map<std::string, std::string> env = {{"HOME", (base / "home").string()},
                                                    {"XDG_DATA_HOME", (base / c.data_home).string()},
                                                    {"XDG_CONFIG_HOME", (base / c.config_home).string()}};
    const auto entry = ready_scheme_handler(exe, [&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    const fs::path written = base / c.data_home / "applications" / std::string(kDesktopFileName);
    if (c.refused) {
      EXPECT_EQ(entry.ok() ? "registered as " + entry.value() : entry.error(),
                "the folder " + (base / c.refused).string() + " is not safe: " + (base / "open").string() +
                    " 可被同组或其他用户写入（权限 0777）");
      EXPECT_FALSE(fs::exists(written));
      continue;
    }
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry.value(), c.installed ? kInstalledDesktopFileName : kDesktopFileName);
    EXPECT_EQ(fs::exists(written), !c.installed);
    if (!c.installed) {
      EXPECT_EQ(util::read_file(written).value(), desktop_entry_text(exe).value());
    }
  }
}

// mimeapps.list's folder is the one xdg-mime writes: a relative $XDG_CONFIG_HOME, which it would
// take as it is, names none.
TEST(DesktopEntry, TheConfigurationFolderIsXdgMimes) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* dir;  // nullptr: none
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/h"}}, "/x/config"},
      {{{"HOME", "/h"}}, "/h/.config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config"},
      {{{"XDG_CONFIG_HOME", "config"}, {"HOME", "/h"}}, nullptr},
      {{}, nullptr},
      {{{"HOME", "h"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = user_config_dir([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.dir) {
      ASSERT_TRUE(got.ok()) << c.dir;
      EXPECT_EQ(got.value(), c.dir);
    } else {
      EXPECT_FALSE(got.ok()) << got.value();
    }
  }
}

}  // namespace
}  // namespace orvanta::shell
