# The Debian package: `cpack -G DEB` in a build directory (scripts/package)
# makes brindle_<version>_<arch>.deb holding everything `cmake --install`
# installs, under /usr: the program and its manual page, the library, its
# headers, CMake package and pkg-config file.
set(CPACK_PACKAGE_NAME brindle)
set(CPACK_PACKAGE_VENDOR brindle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "brindle moves one soju bouncer user, with everything stored under it, from one soju
PostgreSQL database to another, in transactions on both, verified before commit.
The package holds the brindle program, the C++23 library it is built on, and
gantry, the operators' web service (bouncer statistics and details, metrics,
a bouncer watcher) with its systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # brindle_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "brindle developers <brindle@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program's run-time libraries (libpq5, libstdc++6, ...), as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Building against the library needs libpq's and Asio's headers and a C++23 compiler;
# running the program does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpq-dev, libboost1.81-dev, g++ (>= 4:12)")

include(CPack)
