# Debian's hardening for everything brindle compiles and links: fortified
# libc calls (_FORTIFY_SOURCE, which needs the optimiser, so optimised builds
# only), stack protection, and relocations made read-only and bound at start
# (RELRO, BIND_NOW) for the programs. Off under the sanitizers, whose
# run-time takes the place of the fortified calls.
option(BRINDLE_HARDEN "Compile and link with Debian's hardening flags" ON)
if(BRINDLE_HARDEN AND NOT BRINDLE_SANITIZE)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2> -fstack-protector-strong)
  add_link_options(LINKER:-z,relro,-z,now)
endif()
