# Writes OUTPUT, a C++ source whose function velto::FUNCTION() returns the bytes of
# INPUT as a std::string_view (empty when INPUT does not exist). The output is
# replaced only when its content changes, so an unchanged input recompiles nothing.
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
else()
  set(hex "")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace velto {\n"
  "namespace { const unsigned char kData[] = {${bytes}0}; }\n"
  "std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kData), ${size}}; }\n"
  "}  // namespace velto\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
