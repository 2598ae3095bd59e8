# Embeds files the binary serves as they are kept in the repository, as C++ raw string literals.
#
# One text: writes a C++ source defining `std::string_view NAMESPACE::FUNCTION()` that returns the
# text of INPUT.
#   cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DFUNCTION=<name>
#         -P embed_text.cmake
# A table of named texts: with ASSETS, a "|"-separated list of <name>=<file>, writes a C++ source
# defining `std::span<const EmbeddedText> NAMESPACE::FUNCTION()` (the type declared in HEADER
# with the members name, text and etag), in the order given; each etag is a quoted prefix of the
# text's SHA-256, so it changes whenever the text does.
#   cmake -DASSETS=<name=file|...> -DOUTPUT=<.cpp> -DHEADER=<include> -DNAMESPACE=<ns>
#         -DFUNCTION=<name> -P embed_text.cmake

# Sets `out` to the text of `file` as a raw string literal.
function(raw_literal out file)
  file(READ "${file}" text)
  string(FIND "${text}" ")lk_embed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw-string delimiter")
  endif()
  set(${out} "R\"lk_embed(${text})lk_embed\"" PARENT_SCOPE)
endfunction()

if(DEFINED ASSETS)
  string(REPLACE "|" ";" assets "${ASSETS}")
  set(sources "")
  set(literals "")
  set(rows "")
  set(i 0)
  foreach(asset IN LISTS assets)
    string(FIND "${asset}" "=" eq)
    string(SUBSTRING "${asset}" 0 ${eq} name)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${asset}" ${start} -1 file)
    string(APPEND sources " ${file}")
    raw_literal(literal "${file}")
    file(SHA256 "${file}" hash)
    string(SUBSTRING "${hash}" 0 16 hash)
    string(APPEND literals "constexpr char kText${i}[] = ${literal};\n")
    string(APPEND rows "      {\"${name}\", {kText${i}, sizeof(kText${i}) - 1}, \"\\\"${hash}\\\"\"},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(CONCAT body
    "namespace {\n\n${literals}\n}  // namespace\n\n"
    "std::span<const EmbeddedText> ${FUNCTION}() {\n"
    "  static constexpr EmbeddedText kTable[] = {\n${rows}  };\n"
    "  return kTable;\n"
    "}\n")
else()
  set(sources " ${INPUT}")
  raw_literal(literal "${INPUT}")
  string(CONCAT body
    "std::string_view ${FUNCTION}() {\n"
    "  static constexpr char kText[] = ${literal};\n"
    "  return {kText, sizeof(kText) - 1};\n"
    "}\n")
endif()

file(WRITE "${OUTPUT}.tmp"
  "// Generated from${sources} by cmake/embed_text.cmake; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "${body}\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
