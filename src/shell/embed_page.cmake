# Writes a C++ source that embeds every file under PAGE_DIR into the program with .incbin and
# lists them as the page's files.
#   cmake -DPAGE_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_page.cmake
if(NOT PAGE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_page.cmake needs PAGE_DIR and OUTPUT")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT files)
set(asm "")
set(decls "")
set(entries "")
set(i 0)
foreach(rel ${files})
  string(FIND "${rel}" "\"" has_quote)
  string(FIND "${rel}" "\\" has_backslash)
  if(NOT has_quote EQUAL -1 OR NOT has_backslash EQUAL -1)
    message(FATAL_ERROR "page file name not supported: ${rel}")
  endif()
  set(abs "${PAGE_DIR}/${rel}")
  string(APPEND asm "    \".balign 16\\n\"\n    \"orvanta_page_${i}:\\n\"\n    \".incbin \\\"${abs}\\\"\\n\"\n    \"orvanta_page_${i}_end:\\n\"\n")
  string(APPEND decls "extern \"C\" const char orvanta_page_${i}[];\nextern \"C\" const char orvanta_page_${i}_end[];\n")
  string(APPEND entries "    {\"/${rel}\", std::string_view(orvanta_page_${i}, static_cast<std::size_t>(orvanta_page_${i}_end - orvanta_page_${i}))},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  message(FATAL_ERROR "no page files in ${PAGE_DIR}")
endif()
set(content "// Generated from ${PAGE_DIR}; do not edit.
#include \"shell/page_files.hpp\"

#include <array>
#include <cstddef>

asm(\".pushsection .rodata.orvanta_page,\\\"a\\\"\\n\"
${asm}    \".byte 0\\n\"
    \".popsection\\n\");

${decls}
namespace orvanta::shell {

std::span<const EmbeddedFile> page_files() {
  static const std::array<EmbeddedFile, ${i}> files = {{
${entries}  }};
  return files;
}

}  // namespace orvanta::shell
")
# Only touch the output when it changes, so an unchanged page does not rebuild.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
