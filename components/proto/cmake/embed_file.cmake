# Writes OUT: a C++ source whose NAMESPACE::FUNCTION() returns the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.
#include <string_view>
namespace ${NAMESPACE} {
std::string_view ${FUNCTION}();
std::string_view ${FUNCTION}() {
  static constexpr char data[] = {${body} '\\0'};
  return {data, ${size}};
}
}  // namespace ${NAMESPACE}
")
file(RENAME "${OUT}.tmp" "${OUT}")
