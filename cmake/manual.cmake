# Manual pages made from scdoc sources: the roff page (brindle(1)'s is read
# by the test that compares it with --help) and its gzipped form, which is
# what gets installed.
find_program(BRINDLE_SCDOC scdoc REQUIRED)
find_program(BRINDLE_GZIP gzip REQUIRED)

# brindle_manual_page(<target> <source.N.scd> <page variable>): the target
# <target> (built by default) makes the page PROJECT_BINARY_DIR/<source's
# name without .scd> and its .gz; <page variable> is set to the page's path
# in the caller's scope. scdoc dates the page by SOURCE_DATE_EPOCH when it is
# set, for reproducible builds.
function(brindle_manual_page target source out)
  get_filename_component(name ${source} NAME_WLE)
  set(page ${PROJECT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${page} ${page}.gz
    COMMAND sh -c "\"$1\" < \"$2\" > \"$3\" && \"$4\" -9nc \"$3\" > \"$3.gz\""
            sh ${BRINDLE_SCDOC} ${source} ${page} ${BRINDLE_GZIP}
    DEPENDS ${source}
    COMMENT "Generating the manual page ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${page} ${page}.gz)
  set(${out} ${page} PARENT_SCOPE)
endfunction()

brindle_manual_page(brindle_man ${PROJECT_SOURCE_DIR}/tools/brindle.1.scd BRINDLE_MAN_PAGE)
