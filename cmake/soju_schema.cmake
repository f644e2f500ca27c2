# soju's schema as a fresh soju database holds it is kept once, in
# scripts/soju-schema.sql, which the demo loads. The tests' and the
# benchmark's full-schema fixture, soju_full_schema_sql(), is compiled from
# it: BRINDLE_SOJU_SCHEMA_SOURCE is the generated source. Editing the SQL
# file reconfigures.
set(BRINDLE_SOJU_SCHEMA_SQL_FILE ${PROJECT_SOURCE_DIR}/scripts/soju-schema.sql)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRINDLE_SOJU_SCHEMA_SQL_FILE})
file(READ ${BRINDLE_SOJU_SCHEMA_SQL_FILE} BRINDLE_SOJU_SCHEMA_SQL)
if(BRINDLE_SOJU_SCHEMA_SQL MATCHES "\\)sql\"")
  message(FATAL_ERROR "${BRINDLE_SOJU_SCHEMA_SQL_FILE} holds the raw string's end )sql\"")
endif()
set(BRINDLE_SOJU_SCHEMA_SOURCE ${PROJECT_BINARY_DIR}/generated/soju_full_schema_sql.cpp)
configure_file(${PROJECT_SOURCE_DIR}/tests/support/soju_full_schema_sql.cpp.in ${BRINDLE_SOJU_SCHEMA_SOURCE} @ONLY)
