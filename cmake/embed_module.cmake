# Writes OUTPUT: a C++ source that carries the file INPUT, the web process module, as bytes and
# returns them from orvanta::shell::own_web_process_module(). Run by `cmake -P` at build time.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from the web process module by cmake/embed_module.cmake.
#include <string_view>

#include \"shell/web_process/module_file.hpp\"

namespace {
alignas(16) const unsigned char kModule[${size}] = {
${bytes}
};
}  // namespace

std::string_view orvanta::shell::own_web_process_module() {
  return {reinterpret_cast<const char*>(kModule), sizeof kModule};
}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
