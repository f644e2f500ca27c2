# The Debian packages, made by CPack from the two install components of
# cmake/install.cmake (`cpack -G DEB` in a build directory, or
# scripts/package), for the prefix /usr:
#   brindle_<version>_<arch>.deb         the programs and their manual pages
#   libbrindle-dev_<version>_<arch>.deb  headers, static libraries in the
#                                        multiarch folder, CMake and pkg-config
# Each carries /usr/share/doc/<package>/copyright and changelog.gz.
#
# The maintainer is BRINDLE_PACKAGE_MAINTAINER ("Name <address>"); when empty,
# Debian's DEBFULLNAME and DEBEMAIL, else git's user.name and user.email in
# the source tree. Without any, no package is configured (scripts/package
# says so).

set(BRINDLE_PACKAGE_MAINTAINER "" CACHE STRING
    "Maintainer of the Debian packages, \"Name <address>\"; empty: DEBFULLNAME/DEBEMAIL, else git's identity")

function(brindle_package_maintainer out)
  set(maintainer "${BRINDLE_PACKAGE_MAINTAINER}")
  if(NOT maintainer AND DEFINED ENV{DEBEMAIL})
    if("$ENV{DEBEMAIL}" MATCHES "<")
      set(maintainer "$ENV{DEBEMAIL}")
    elseif(DEFINED ENV{DEBFULLNAME})
      set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
    endif()
  endif()
  if(NOT maintainer)
    find_package(Git QUIET)
    if(Git_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} config user.name
                      OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} config user.email
                      OUTPUT_VARIABLE email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(name AND email)
        set(maintainer "${name} <${email}>")
      endif()
    endif()
  endif()
  if(maintainer AND NOT maintainer MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
    message(WARNING "brindle: the package maintainer \"${maintainer}\" is not \"Name <user@host.domain>\"")
    set(maintainer "")
  endif()
  set(${out} "${maintainer}" PARENT_SCOPE)
endfunction()

brindle_package_maintainer(BRINDLE_PACKAGE_MAINTAINER_FOUND)
if(NOT BRINDLE_PACKAGE_MAINTAINER_FOUND)
  message(STATUS "brindle: no package maintainer (set BRINDLE_PACKAGE_MAINTAINER, or DEBEMAIL); "
                 "the Debian packages are not configured")
  file(REMOVE ${PROJECT_BINARY_DIR}/CPackConfig.cmake ${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake)
  return()
endif()

# copyright and changelog, in each package's documentation folder. The
# changelog's latest entry must be for this version: a new version needs a
# new entry in cmake/debian/changelog.
set(BRINDLE_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRINDLE_DEBIAN_DIR}/changelog)
file(STRINGS ${BRINDLE_DEBIAN_DIR}/changelog BRINDLE_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT BRINDLE_CHANGELOG_TOP MATCHES "^brindle \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the latest entry (${BRINDLE_CHANGELOG_TOP}) is not for "
                      "version ${PROJECT_VERSION}; add one")
endif()
set(BRINDLE_PACKAGE_MAINTAINER "${BRINDLE_PACKAGE_MAINTAINER_FOUND}")
configure_file(${BRINDLE_DEBIAN_DIR}/changelog ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
find_program(BRINDLE_GZIP gzip REQUIRED)
execute_process(COMMAND ${BRINDLE_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog COMMAND_ERROR_IS_FATAL ANY)

set(BRINDLE_PACKAGES program dev)
set(BRINDLE_PACKAGE_NAME_program brindle)
set(BRINDLE_PACKAGE_NAME_dev libbrindle-dev)
foreach(component IN LISTS BRINDLE_PACKAGES)
  install(FILES ${BRINDLE_DEBIAN_DIR}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${BRINDLE_PACKAGE_NAME_${component}} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME brindle)
# Each package's synopsis is the first line of its own description below.
# CPack puts a common summary in front of every description unless the
# summary is its default, so the summary is left at that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VENDOR brindle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${BRINDLE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${BRINDLE_PACKAGES})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRINDLE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE brindle)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME brindle)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION database)
# The programs' run-time libraries (libpq5, libstdc++6, ...), as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "move soju bouncer users between PostgreSQL databases
brindle moves one user of the soju IRC bouncer, with everything stored under
it (networks, channels, receipts, push subscriptions, message history and
device certificates), from one soju PostgreSQL database to another, in
transactions on both sides, verified before it commits. It also plans a move,
moves a user back keeping one network, removes a user, and moves many users
in one run.
.
The package also holds gantry, the operators' web service: bouncer
statistics and details, a dashboard, migrations with the same guarantees,
Prometheus metrics and a bouncer watcher, with its systemd unit.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbrindle-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Building against the libraries needs libpq's development files, Boost.Asio's
# headers (the public headers include them) and a C++23 compiler.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libpq-dev, libboost1.81-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "g++ (>= 4:12)")
set(CPACK_DEBIAN_DEV_DESCRIPTION "C++23 library moving soju bouncer users between databases
The library the brindle program is built on: a PostgreSQL client on libpq's
non-blocking interface and Boost.Asio coroutines, and the migration of one
soju user with everything under it between two soju databases, with the
read-only inventory a caller checks and verifies a move with.
.
This package holds the headers, the static libraries, the CMake package
(find_package(brindle)) and the pkg-config file (brindle.pc).")

include(CPack)
