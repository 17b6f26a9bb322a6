// Build-time tool: compresses every file of the built page with brotli and writes the C++
// source that embeds the compressed files (.incbin) as the page's file table.
//   orvanta_page_pack <page dir> <output dir for .br files> <output .cpp>
// The .cpp is rewritten only when its text changes, so an unchanged page does not rebuild.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

bool write_if_changed(const fs::path& p, const std::string& text) {
  std::string old;
  if (fs::exists(p) && read_file(p, old) && old == text) return true;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool compress(const std::string& in, std::string& out, BrotliEncoderMode mode) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

BrotliEncoderMode mode_for(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext == ".woff2" || ext == ".woff") return BROTLI_MODE_FONT;
  if (ext == ".html" || ext == ".js" || ext == ".css" || ext == ".svg" || ext == ".json") return BROTLI_MODE_TEXT;
  return BROTLI_MODE_GENERIC;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <page dir> <br dir> <output.cpp>\n", argv[0]);
    return 2;
  }
  const fs::path page_dir = fs::absolute(argv[1]);
  const fs::path br_dir = fs::absolute(argv[2]);
  const fs::path output = argv[3];

  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(page_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), page_dir).generic_string());
  }
  if (ec) {
    std::fprintf(stderr, "page_pack: cannot read %s: %s\n", page_dir.c_str(), ec.message().c_str());
    return 1;
  }
  if (files.empty()) {
    std::fprintf(stderr, "page_pack: no page files in %s\n", page_dir.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  fs::create_directories(br_dir);

  std::ostringstream asm_text, decls, entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& rel = files[i];
    if (rel.find_first_of("\"\\\n") != std::string::npos) {
      std::fprintf(stderr, "page_pack: page file name not supported: %s\n", rel.c_str());
      return 1;
    }
    std::string raw, packed;
    if (!read_file(page_dir / rel, raw) || !compress(raw, packed, mode_for(rel))) {
      std::fprintf(stderr, "page_pack: cannot pack %s\n", rel.c_str());
      return 1;
    }
    const fs::path br = br_dir / (std::to_string(i) + ".br");
    if (!write_if_changed(br, packed)) {
      std::fprintf(stderr, "page_pack: cannot write %s\n", br.c_str());
      return 1;
    }
    asm_text << "    \".balign 16\\n\"\n    \"orvanta_page_" << i << ":\\n\"\n    \".incbin \\\"" << br.generic_string()
             << "\\\"\\n\"\n    \"orvanta_page_" << i << "_end:\\n\"\n";
    decls << "extern \"C\" const char orvanta_page_" << i << "[];\nextern \"C\" const char orvanta_page_" << i
          << "_end[];\n";
    entries << "    {\"/" << rel << "\", std::string_view(orvanta_page_" << i << ", static_cast<std::size_t>(orvanta_page_"
            << i << "_end - orvanta_page_" << i << ")), " << raw.size() << "u},\n";
  }

  std::ostringstream cpp;
  cpp << "// Generated from " << page_dir.generic_string() << "; do not edit.\n"
      << "#include \"shell/page_files.hpp\"\n\n#include <array>\n#include <cstddef>\n\n"
      << "asm(\".pushsection .rodata.orvanta_page,\\\"a\\\"\\n\"\n"
      << asm_text.str() << "    \".byte 0\\n\"\n    \".popsection\\n\");\n\n"
      << decls.str() << "\nnamespace orvanta::shell {\n\n"
      << "std::span<const EmbeddedFile> page_files() {\n"
      << "  static const std::array<EmbeddedFile, " << files.size() << "> files = {{\n"
      << entries.str() << "  }};\n  return files;\n}\n\n}  // namespace orvanta::shell\n";
  // The .incbin inputs change with the page; touch the source whenever a file did, so the
  // assembler runs again (the text alone names only the .br paths).
  std::string text = cpp.str();
  std::ostringstream sizes;
  std::size_t hash = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string packed;
    read_file(br_dir / (std::to_string(i) + ".br"), packed);
    hash = hash * 1099511628211u ^ std::hash<std::string>{}(packed);
  }
  sizes << "// content " << std::hex << hash << "\n";
  text += sizes.str();
  if (!write_if_changed(output, text)) {
    std::fprintf(stderr, "page_pack: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
