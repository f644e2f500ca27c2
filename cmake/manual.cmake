# The manual page brindle(1), made from tools/brindle.1.scd by scdoc: the
# roff page (read by the test that compares it with --help) and its gzipped
# form, which is what gets installed.
find_program(BRINDLE_SCDOC scdoc REQUIRED)
find_program(BRINDLE_GZIP gzip REQUIRED)
set(BRINDLE_MAN_SOURCE ${PROJECT_SOURCE_DIR}/tools/brindle.1.scd)
set(BRINDLE_MAN_PAGE ${PROJECT_BINARY_DIR}/brindle.1)
# scdoc dates the page by SOURCE_DATE_EPOCH when it is set, for reproducible builds.
add_custom_command(
  OUTPUT ${BRINDLE_MAN_PAGE} ${BRINDLE_MAN_PAGE}.gz
  COMMAND sh -c "\"$1\" < \"$2\" > \"$3\" && \"$4\" -9nc \"$3\" > \"$3.gz\""
          sh ${BRINDLE_SCDOC} ${BRINDLE_MAN_SOURCE} ${BRINDLE_MAN_PAGE} ${BRINDLE_GZIP}
  DEPENDS ${BRINDLE_MAN_SOURCE}
  COMMENT "Generating the manual page brindle(1)"
  VERBATIM)
add_custom_target(brindle_man ALL DEPENDS ${BRINDLE_MAN_PAGE} ${BRINDLE_MAN_PAGE}.gz)
