# Writes INPUT into OUTPUT as a C++ string constant, byte for byte.
file(READ ${INPUT} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace varnel {\n"
  "static const char kSchemaBytes[] = {${bytes} 0};\n"
  "extern const std::string_view kSchemaSql(kSchemaBytes, sizeof(kSchemaBytes) - 1);\n"
  "}  // namespace varnel\n")
