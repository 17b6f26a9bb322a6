#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/permissions.hpp"

namespace orvanta::shell {
namespace {

TEST(Permissions, TableOfCalls) {
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      // Every command of the application's table (unknown names are answered by the table).
      {"main", "load_model", true},
      {"main", "get_app_version", true},
      {"main", "no_such_command", true},
      // The shell operations the page uses.
      {"main", "plugin:deep-link|get_current", true},
      {"main", "plugin:dialog|message", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:opener|open_url", true},
      {"main", "plugin:process|restart", true},
      {"main", "plugin:process|exit", true},
      {"main", "plugin:updater|check", true},
      {"main", "plugin:updater|download_and_install", true},
      {"main", "plugin:updater|cancel", true},
      {"main", "plugin:updater|state", true},
      {"main", "plugin:updater|install_kept", true},
      {"main", "plugin:clipboard-manager|write_text", true},
      {"main", "plugin:event|listen", true},
      {"main", "plugin:event|emit", true},
      {"main", "plugin:window|show", true},
      {"main", "plugin:window|hide", true},
      {"main", "plugin:window|set_focus", true},
      // Everything else of the shell: files, programs, windows, schemes, logs, saving dialogs.
      {"main", "plugin:fs|read_text_file", false},
      {"main", "plugin:fs|write_file", false},
      {"main", "plugin:shell|execute", false},
      {"main", "plugin:shell|spawn", false},
      {"main", "plugin:shell|open", false},
      {"main", "plugin:opener|reveal_item_in_dir", false},
      {"main", "plugin:opener|open_path", false},
      {"main", "plugin:dialog|save", false},
      {"main", "plugin:window|create", false},
      {"main", "plugin:window|close", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:webview|create_webview", false},
      {"main", "plugin:deep-link|register", false},
      {"main", "plugin:log|log", false},
      {"main", "plugin:updater|install", false},
      {"main", "plugin:updater|download", false},
      {"main", "plugin:window|show ", false},   // exact names only
      {"main", "plugin:Window|show", false},
      {"main", "plugin:", false},
      // Another window gets nothing.
      {"other", "get_app_version", false},
      {"other", "plugin:window|show", false},
  };
  for (const Case& c : cases) {
    auto r = check_permission(c.window, c.command);
    EXPECT_EQ(r.ok(), c.allowed) << c.window << " " << c.command;
    if (!r.ok()) {
      EXPECT_NE(r.error().find(c.command), std::string::npos) << r.error();
    }
  }
}

TEST(Permissions, OpenerScope) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/pay?x=1", true},
      {"http://example.com", true},
      {"HTTP://EXAMPLE.COM/", true},
      {"Https://example.com", true},
      {"mailto:support@example.com", true},
      {"MAILTO:a.b-c_d+e@example.com,f@example.com", true},
      {"tel:+8613800000000", true},
      {"tel:+86-(10)-8888.0000", true},
      // The address alone: nothing a mail program would take as a file to attach, a text to send
      // or another header.
      {"mailto:support@example.com?attach=/home/u/.ssh/id_ed25519", false},
      {"mailto:support@example.com?subject=hi", false},
      {"mailto:?to=support@example.com", false},
      {"mailto:support@example.com#x", false},
      {"mailto:support%40example.com", false},
      {"mailto:a@example.com&attach=x", false},
      {"mailto:", false},
      {"tel:+86138?x=1", false},
      {"tel:+86138;ext=1", false},
      {"tel:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"orvanta://callback", false},
      {"ftp://example.com", false},
      {"https:example.com", false},
      {"/etc/passwd", false},
      {"", false},
      {"example.com", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https://?q", false},
      {"https://例子.测试/路径?q=值", true},
  };
  for (const Case& c : cases) EXPECT_EQ(check_opener_url(c.url).ok(), c.allowed) << c.url;
}

// A URL goes to the desktop's opener as one argument: a control character or white space
// anywhere in it is refused, whatever the scheme.
TEST(Permissions, OpenerRefusesControlCharactersAndWhiteSpace) {
  const std::string_view breakers[] = {
      "\n", "\r", "\t", "\v", "\f", " ", std::string_view("\0", 1), "\x01", "\x1b", "\x1f", "\x7f",
      "\xc2\x80",      // U+0080, C1
      "\xc2\x85",      // U+0085 NEXT LINE
      "\xc2\x9f",      // U+009F, C1
      "\xc2\xa0",      // U+00A0 NO-BREAK SPACE
      "\xe1\x9a\x80",  // U+1680 OGHAM SPACE MARK
      "\xe2\x80\x80",  // U+2000 EN QUAD
      "\xe2\x80\x8a",  // U+200A HAIR SPACE
      "\xe2\x80\xa8",  // U+2028 LINE SEPARATOR
      "\xe2\x80\xa9",  // U+2029 PARAGRAPH SEPARATOR
      "\xe2\x80\xaf",  // U+202F NARROW NO-BREAK SPACE
      "\xe2\x81\x9f",  // U+205F MEDIUM MATHEMATICAL SPACE
      "\xe3\x80\x80",  // U+3000 IDEOGRAPHIC SPACE
      "\xff",           // not UTF-8
      "\xc2",           // a cut sequence
  };
  const char* urls[] = {"https://example.com/", "http://example.com", "mailto:support@example.com", "tel:+86138"};
  for (const char* url : urls) {
    ASSERT_TRUE(check_opener_url(url).ok()) << url;
    const std::string base(url);
    for (std::string_view b : breakers) {
      for (std::size_t at : {base.size(), base.size() / 2, std::size_t{0}}) {
        std::string bad = base;
        bad.insert(at, b);
        EXPECT_FALSE(check_opener_url(bad).ok()) << ::testing::PrintToString(bad);
      }
    }
  }
  EXPECT_FALSE(check_opener_url("https://example.com/\n--new-window").ok());
  EXPECT_FALSE(check_opener_url("https://example.com/ https://other.example").ok());
}

}  // namespace
}  // namespace orvanta::shell
