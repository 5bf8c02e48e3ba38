# Writes a C++ source that carries the files of a folder, its sub-folders
# included, as byte arrays named by their path in the folder ("index.html",
# "lib/bridge.js").
#   cmake -DWEB_DIR=<folder> -DOUT=<file.cpp> -P embed_web.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)
set(body "// Generated from web/ at build time; do not edit.\n#include <cstddef>\n\nnamespace zelto::platform::detail {\n\n")
string(APPEND body "struct EmbeddedFile {\n  const char* name;\n  const unsigned char* data;\n  std::size_t size;\n};\n\n")
set(index 0)
set(table "")
foreach(name IN LISTS files)
  # Hidden files and folders stay out, and so does package.json: it only
  # tells node's tests that the page scripts are modules.
  if(name MATCHES "(^|/)\\." OR name STREQUAL "package.json")
    continue()
  endif()
  file(READ "${WEB_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
  string(APPEND body "static const unsigned char file_${index}[] = {\n  ${bytes}0x00};\n\n")
  string(APPEND table "    {\"${name}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "extern const EmbeddedFile embedded_web_files[];\nextern const std::size_t embedded_web_file_count;\n")
string(APPEND body "const EmbeddedFile embedded_web_files[] = {\n${table}    {nullptr, nullptr, 0}};\n")
string(APPEND body "const std::size_t embedded_web_file_count = ${index};\n\n}  // namespace zelto::platform::detail\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
