# Writes a C++ source defining `std::string_view NAMESPACE::FUNCTION()` that returns the text of
# INPUT, for files the binary serves as they are kept in the repository.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DFUNCTION=<name>
#        -P embed_text.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")lk_embed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/embed_text.cmake; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "  static constexpr char kText[] = R\"lk_embed(${text})lk_embed\";\n"
  "  return {kText, sizeof(kText) - 1};\n"
  "}\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
