# Writes OUTPUT, a C++ header holding the store's schema file INPUT
# (python/velquist/store_schema.sql) as STORE_SCHEMA_SQL, with the
# application id and format version its header part sets.
# Run as cmake -DINPUT=store_schema.sql -DOUTPUT=store_schema.h -P embed_schema.cmake.
file(READ ${INPUT} sql)
if(NOT sql MATCHES "PRAGMA application_id = ([0-9]+);")
  message(FATAL_ERROR "${INPUT}: no PRAGMA application_id")
endif()
set(application_id ${CMAKE_MATCH_1})
if(NOT sql MATCHES "PRAGMA user_version = ([0-9]+);")
  message(FATAL_ERROR "${INPUT}: no PRAGMA user_version")
endif()
set(format_version ${CMAKE_MATCH_1})
if(sql MATCHES "\\)sql\"")
  message(FATAL_ERROR "${INPUT} holds the raw string's end )sql\"")
endif()
file(WRITE ${OUTPUT}.partial
  "// Generated from python/velquist/store_schema.sql by gallery/embed_schema.cmake: edit that file.\n"
  "#pragma once\n\n#include <cstdint>\n\n"
  "namespace velquist {\nnamespace gallery {\n\n"
  "constexpr uint32_t SCHEMA_APPLICATION_ID = ${application_id}u;\n"
  "constexpr int32_t SCHEMA_FORMAT_VERSION = ${format_version};\n"
  "constexpr char STORE_SCHEMA_SQL[] = R\"sql(${sql})sql\";\n\n"
  "}  // namespace gallery\n}  // namespace velquist\n")
file(RENAME ${OUTPUT}.partial ${OUTPUT})
