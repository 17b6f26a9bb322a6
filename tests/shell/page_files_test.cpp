#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "fakes/test_paths.hpp"
#include "page_dir.hpp"
#include "shell/page_files.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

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
  const std::optional<std::string> text = page_file_contents(*index);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("<html"), std::string::npos);
  // Every file the entry document names by an absolute path is embedded.
  std::string_view html = *text;
  for (std::size_t pos = 0; (pos = html.find("=\"/", pos)) != std::string_view::npos;) {
    std::size_t start = pos + 2;
    std::size_t end = html.find('"', start);
    std::string_view ref = html.substr(start, end - start);
    EXPECT_NE(find_page_file(ref), nullptr) << ref;
    pos = end;
  }
}

// What is served is the page folder the build embedded, file for file and byte for byte, each
// stored compressed.
TEST(PageFiles, ServedFilesEqualThePageFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = ::orvanta::testing::embedded_page_dir();
  std::map<std::string, std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    on_disk["/" + fs::relative(e.path(), dir).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(on_disk.empty());
  std::map<std::string, std::string> served;
  for (const EmbeddedFile& f : page_files()) {
    std::optional<std::string> text = page_file_contents(f);
    ASSERT_TRUE(text.has_value()) << f.path;
    EXPECT_NE(f.data, *text) << f.path << " is not stored compressed";
    served[std::string(f.path)] = std::move(*text);
  }
  EXPECT_EQ(served.size(), on_disk.size());
  for (const auto& [path, bytes] : on_disk) {
    auto it = served.find(path);
    ASSERT_NE(it, served.end()) << path << " not embedded";
    EXPECT_TRUE(it->second == bytes) << path << " differs";
  }
  if (::orvanta::testing::embedded_page_is_ui()) {
    // The built page: four Latin woff2 faces and no other font, no source maps.
    int woff2 = 0;
    for (const auto& [path, _] : on_disk) {
      EXPECT_FALSE(path.ends_with(".map")) << path;
      EXPECT_FALSE(path.ends_with(".woff") || path.ends_with(".ttf")) << path;
      if (path.ends_with(".woff2")) {
        ++woff2;
        EXPECT_NE(path.find("-latin-"), std::string::npos) << path;
      }
    }
    EXPECT_EQ(woff2, 4);
  }
}

TEST(PageFiles, DataThatDoesNotDecompressToItsSizeIsRefused) {
  const EmbeddedFile* index = find_page_file("/");
  ASSERT_NE(index, nullptr);
  const std::string garbage = "not brotli at all";
  const EmbeddedFile cases[] = {
      {"/x", garbage, 10},
      {"/x", index->data, index->size + 1},
      {"/x", index->data, index->size - 1},
      {"/x", index->data.substr(0, index->data.size() / 2), index->size},
  };
  for (const EmbeddedFile& f : cases) EXPECT_FALSE(page_file_contents(f).has_value()) << f.size;
  EXPECT_TRUE(page_file_contents(*index).has_value());
}

TEST(PageFiles, PolicyKeepsScriptsAndStylesOnTheOrigin) {
  const std::string csp(content_security_policy());
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("style-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' data:;"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

// The web view loads nothing from outside the page: every source of every directive is the
// page's own origin, none, or a data URL (no scheme such as https:, no host, no wildcard).
TEST(PageFiles, PolicyNamesNoOutsideOrigin) {
  const std::string csp(content_security_policy());
  std::size_t directives = 0;
  for (std::size_t start = 0; start < csp.size();) {
    std::size_t end = csp.find(';', start);
    if (end == std::string::npos) end = csp.size();
    std::istringstream words(csp.substr(start, end - start));
    std::string name, source;
    if (words >> name) ++directives;
    while (words >> source) {
      EXPECT_TRUE(source == "'self'" || source == "'none'" || source == "data:") << name << " " << source;
    }
    start = end + 1;
  }
  EXPECT_GE(directives, 10u);
}

// The colour the window shows before the page paints is the page's own background, as the
// page's styles define it.
TEST(PageFiles, BackgroundIsThePagesOwn) {
  auto css = util::read_file(testing::source_dir() / "ui" / "src" / "styles" / "index.css");
  ASSERT_TRUE(css.ok()) << css.error();
  const std::string_view text = css.value();
  const std::string_view key = "--bg:";
  const std::size_t at = text.find(key);
  ASSERT_NE(at, std::string_view::npos);
  const std::size_t end = text.find(';', at);
  ASSERT_NE(end, std::string_view::npos);
  EXPECT_EQ(util::trim(text.substr(at + key.size(), end - at - key.size())), kPageBackground);
}

}  // namespace
}  // namespace orvanta::shell
