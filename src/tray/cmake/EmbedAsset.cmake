# Turns a binary file into a C++ source that defines one accessor returning its bytes.
# Script mode: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P EmbedAsset.cmake
# The generated function lives in namespace kelvora::tray::assets and returns std::span<const std::uint8_t>.
foreach(var INPUT OUTPUT FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedAsset: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "EmbedAsset: ${INPUT} is empty")
endif()
math(EXPR byte_count "${hex_length} / 2")

# 24 bytes per line keeps the generated source readable and the compiler's line buffer small.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

get_filename_component(input_name "${INPUT}" NAME)
set(content "// Generated from ${input_name} at build time. Do not edit.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvora::tray::assets {
namespace {
alignas(16) const std::uint8_t kData[${byte_count}] = {
${bytes}
};
}  // namespace

std::span<const std::uint8_t> ${FUNCTION}() { return {kData, sizeof(kData)}; }

}  // namespace kelvora::tray::assets
")

# Rewrite only on change so that dependants are not rebuilt needlessly.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
