#include <gtest/gtest.h>

#include <array>

#include "shell/page_files.hpp"

namespace orvanta::shell {
namespace {

TEST(PageFiles, LookupByExactPath) {
  const std::array<EmbeddedFile, 3> files = {{
      {"/index.html", "<html>"},
      {"/assets/index-A1.js", "js"},
      {"/assets/index-A1.css", "css"},
  }};
  struct Case {
    const char* path;
    const char* expected;  // nullptr: not found
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-A1.js", "/assets/index-A1.js"},
      {"/assets/index-a1.js", nullptr},  // case-sensitive
      {"/assets/", nullptr},
      {"/assets/../index.html", nullptr},
      {"/missing.png", nullptr},
      {"index.html", nullptr},
  };
  for (const Case& c : cases) {
    const EmbeddedFile* f = find_page_file(files, c.path);
    if (!c.expected) {
      EXPECT_EQ(f, nullptr) << c.path;
    } else {
      ASSERT_NE(f, nullptr) << c.path;
      EXPECT_EQ(f->path, c.expected);
    }
  }
}

TEST(PageFiles, MimeTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-HASH.js", "text/javascript"},  // module scripts are checked by type
      {"/assets/chunk.MJS", "text/javascript"},
      {"/assets/index-HASH.css", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/assets/spacegrotesk-400-latin-HASH.woff2", "font/woff2"},
      {"/assets/a.woff", "font/woff"},
      {"/a.png", "image/png"},
      {"/a.JPG", "image/jpeg"},
      {"/a.json", "application/json"},
      {"/a.wasm", "application/wasm"},
      {"/LICENSE", "application/octet-stream"},
      {"/a.", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(PageFiles, EmbeddedPageHasItsEntryDocument) {
  const EmbeddedFile* index = find_page_file("/");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  // Every file the entry document names by an absolute path is embedded.
  std::string_view html = index->data;
  for (std::size_t pos = 0; (pos = html.find("=\"/", pos)) != std::string_view::npos;) {
    std::size_t start = pos + 2;
    std::size_t end = html.find('"', start);
    std::string_view ref = html.substr(start, end - start);
    EXPECT_NE(find_page_file(ref), nullptr) << ref;
    pos = end;
  }
}

TEST(PageFiles, PolicyKeepsScriptsAndStylesOnTheOrigin) {
  const std::string csp(content_security_policy());
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("style-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' https: data:;"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::shell
