# What `cmake --install` puts under the prefix, in two components that
# cmake/package.cmake makes into the Debian packages:
#   program  (package brindle):         the programs and their manual pages
#   dev      (package libbrindle-dev):  the public headers, the libraries,
#                                       their CMake package and pkg-config file
# A library or a program joins with one call; everything else (export set,
# brindle.pc, the packages' contents) follows from the calls.
include(GNUInstallDirs)

# brindle_install_library(<target>): a library of the CMake package
# (brindle::<name>) and of brindle.pc, listed in the order defined, each
# after the libraries it needs.
function(brindle_install_library target)
  if(NOT BRINDLE_INSTALL)
    return()
  endif()
  install(TARGETS ${target} EXPORT brindleTargets COMPONENT dev
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_property(GLOBAL APPEND PROPERTY BRINDLE_INSTALLED_LIBRARIES ${target})
endfunction()

# brindle_install_program(<target> [MANUAL <page.N.gz>]): a program of the
# package brindle, with its gzipped manual page of section N.
function(brindle_install_program target)
  cmake_parse_arguments(arg "" "MANUAL" "" ${ARGN})
  if(NOT BRINDLE_INSTALL)
    return()
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  if(arg_MANUAL)
    if(NOT arg_MANUAL MATCHES "\\.([1-9])\\.gz$")
      message(FATAL_ERROR "brindle_install_program: ${arg_MANUAL} is not a gzipped page of a section 1-9")
    endif()
    install(FILES ${arg_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1} COMPONENT program)
  endif()
endfunction()

# The rules that need every library: called once, after all targets.
function(brindle_install_finish)
  if(NOT BRINDLE_INSTALL)
    return()
  endif()
  include(CMakePackageConfigHelpers)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/brindle)

  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/brindle DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  install(EXPORT brindleTargets NAMESPACE brindle:: DESTINATION ${cmake_dir} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/brindleConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/brindleConfig.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/brindleConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/brindleConfig.cmake ${PROJECT_BINARY_DIR}/brindleConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT dev)

  # pkg-config: relocatable (paths relative to the .pc file); one file for
  # every library, linked dependants first. Static libraries need libpq and
  # threads on every link, shared ones only their own.
  get_property(libraries GLOBAL PROPERTY BRINDLE_INSTALLED_LIBRARIES)
  file(RELATIVE_PATH BRINDLE_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" BRINDLE_PC_PREFIX_FROM_PCDIR "${BRINDLE_PC_PREFIX_FROM_PCDIR}")
  set(BRINDLE_PC_LIBRARIES "")
  foreach(library IN LISTS libraries)
    get_target_property(name ${library} OUTPUT_NAME)
    if(NOT name)
      set(name ${library})
    endif()
    set(BRINDLE_PC_LIBRARIES "-l${name} ${BRINDLE_PC_LIBRARIES}")
  endforeach()
  string(STRIP "${BRINDLE_PC_LIBRARIES}" BRINDLE_PC_LIBRARIES)
  get_target_property(type brindle TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set(BRINDLE_PC_REQUIRES Requires)
    set(BRINDLE_PC_LIBS -pthread)
    set(BRINDLE_PC_LIBS_PRIVATE "")
  else()
    set(BRINDLE_PC_REQUIRES Requires.private)
    set(BRINDLE_PC_LIBS "")
    set(BRINDLE_PC_LIBS_PRIVATE -pthread)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/brindle.pc.in ${PROJECT_BINARY_DIR}/brindle.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/brindle.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
