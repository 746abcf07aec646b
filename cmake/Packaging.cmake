# Install rules and Debian packages (CPack).
#
# Two components, one package each:
#   bridge   -> ncbridge: the programs ncbridge and ncbridge-status, their
#               manual pages, the systemd template unit with its
#               sysusers.d/tmpfiles.d files, an example instance
#               configuration, the Prometheus console page of all
#               bridges (share/ncbridge/consoles/ncbridge.html) and the
#               journal's message catalog (systemd/catalog/ncbridge.catalog);
#               libsystemd0 comes in through the shared-library dependencies.
#   standin  -> ncbridge-standin: the virtual controller library, in a private
#               directory (lib/ncbridge/standin), never on the system's
#               library path, where it would shadow the maker's
#               libfwlib32.so.1. It is used only through LD_LIBRARY_PATH.
#
# Debian packages need CMAKE_INSTALL_PREFIX=/usr, and for i386 the i386
# libraries known to dpkg; scripts/package.sh [amd64|i386] sees to both.
# The i386 preset gives the i386 packages, the ones that run beside the
# maker's 32-bit library.

include(GNUInstallDirs)

set(_pkg_dir "${PROJECT_SOURCE_DIR}/packaging")
set(_pkg_out "${PROJECT_BINARY_DIR}/packaging")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# System locations. Under /usr they are Debian's; under any other prefix
# everything stays below the prefix (systemd also reads
# /usr/local/lib/systemd/system, sysusers.d and tmpfiles.d).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_unit_dir "/lib/systemd/system")
  set(_sysusers_dir "/usr/lib/sysusers.d")
  set(_tmpfiles_dir "/usr/lib/tmpfiles.d")
  set(_catalog_dir "/usr/lib/systemd/catalog")
else()
  set(_unit_dir "lib/systemd/system")
  set(_sysusers_dir "lib/sysusers.d")
  set(_tmpfiles_dir "lib/tmpfiles.d")
  set(_catalog_dir "lib/systemd/catalog")
endif()
set(_conf_dir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ncbridge")
set(_doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/ncbridge")
set(_standin_dir "lib/ncbridge/standin")

# Debian architecture of what is being built: -m32 on x86-64 gives i386.
set(NCBRIDGE_DEB_ARCHITECTURE "" CACHE STRING
    "Debian architecture of the packages (empty: from the compiler and dpkg)")
set(_deb_arch "${NCBRIDGE_DEB_ARCHITECTURE}")
if(NOT _deb_arch)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    set(_deb_arch i386)
  else()
    find_program(_dpkg dpkg)
    if(_dpkg)
      execute_process(COMMAND ${_dpkg} --print-architecture
                      OUTPUT_VARIABLE _deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
  endif()
endif()

# The unit names /usr/bin/ncbridge and /etc/ncbridge; other prefixes get
# their own paths.
file(READ "${_pkg_dir}/ncbridge@.service" _unit)
string(REPLACE "/usr/bin/ncbridge" "${CMAKE_INSTALL_FULL_BINDIR}/ncbridge" _unit "${_unit}")
string(REPLACE "/etc/ncbridge/" "${_conf_dir}/" _unit "${_unit}")
file(WRITE "${_pkg_out}/ncbridge@.service" "${_unit}")

# Compressed manual page and changelog, as Debian wants them (gzip -9n:
# no name or time stamp inside, so the packages build reproducibly).
find_program(NCBRIDGE_GZIP gzip REQUIRED)
set(NCBRIDGE_DEB_MAINTAINER "ncbridge developers <ncbridge@example.com>" CACHE STRING
    "Maintainer field of the Debian packages")
set(NCBRIDGE_DEB_VERSION "${PROJECT_VERSION}")
string(TIMESTAMP NCBRIDGE_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${_pkg_dir}/changelog.in" "${_pkg_out}/changelog" @ONLY)
add_custom_command(
  OUTPUT "${_pkg_out}/ncbridge.1.gz" "${_pkg_out}/ncbridge-status.1.gz" "${_pkg_out}/changelog.gz"
  COMMAND sh -c "${NCBRIDGE_GZIP} -9n -c '${PROJECT_SOURCE_DIR}/doc/ncbridge.1' > ncbridge.1.gz"
  COMMAND sh -c "${NCBRIDGE_GZIP} -9n -c '${PROJECT_SOURCE_DIR}/doc/ncbridge-status.1' > ncbridge-status.1.gz"
  COMMAND sh -c "${NCBRIDGE_GZIP} -9n -c changelog > changelog.gz"
  DEPENDS "${PROJECT_SOURCE_DIR}/doc/ncbridge.1" "${PROJECT_SOURCE_DIR}/doc/ncbridge-status.1" "${_pkg_out}/changelog"
  WORKING_DIRECTORY "${_pkg_out}"
  COMMENT "Compressing the manual pages and changelog"
  VERBATIM)
add_custom_target(ncbridge_package_docs ALL
  DEPENDS "${_pkg_out}/ncbridge.1.gz" "${_pkg_out}/ncbridge-status.1.gz" "${_pkg_out}/changelog.gz")

# --- bridge -----------------------------------------------------------------
install(TARGETS ncbridge ncbridge-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bridge)
install(FILES "${_pkg_out}/ncbridge.1.gz" "${_pkg_out}/ncbridge-status.1.gz"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT bridge)
install(FILES "${_pkg_out}/ncbridge@.service" DESTINATION ${_unit_dir} COMPONENT bridge)
if(_deb_arch STREQUAL "i386")
  install(FILES "${_pkg_dir}/i386-syscalls.conf" RENAME 32bit.conf
          DESTINATION "${_unit_dir}/ncbridge@.service.d" COMPONENT bridge)
endif()
# What each kind of transfer record in the journal means (journalctl -x).
install(FILES "${_pkg_dir}/ncbridge.catalog" DESTINATION ${_catalog_dir} COMPONENT bridge)
install(FILES "${_pkg_dir}/sysusers.conf" RENAME ncbridge.conf
        DESTINATION ${_sysusers_dir} COMPONENT bridge)
install(FILES "${_pkg_dir}/tmpfiles.conf" RENAME ncbridge.conf
        DESTINATION ${_tmpfiles_dir} COMPONENT bridge)
install(FILES "${_pkg_dir}/ttyUSB0.conf" DESTINATION ${_conf_dir} COMPONENT bridge)
install(FILES "${_pkg_dir}/logrotate" RENAME ncbridge
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d COMPONENT bridge)
install(FILES "${_pkg_dir}/copyright" "${_pkg_out}/changelog.gz"
        DESTINATION ${_doc_dir} COMPONENT bridge)
install(FILES "${_pkg_dir}/lintian-overrides" RENAME ncbridge
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT bridge)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${_doc_dir} COMPONENT bridge OPTIONAL)
install(FILES "${_pkg_dir}/70-ncbridge-names.rules" "${_pkg_dir}/ttyUSB0.conf" "${_pkg_dir}/ncbridge-alerts.yml"
        DESTINATION ${_doc_dir}/examples COMPONENT bridge)
# A console template for the Prometheus server, which links or copies it
# into its --web.console.templates folder.
install(FILES "${PROJECT_SOURCE_DIR}/consoles/ncbridge.html"
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ncbridge/consoles COMPONENT bridge)

# --- standin ----------------------------------------------------------------
if(TARGET fwlib32)
  install(TARGETS fwlib32 LIBRARY DESTINATION ${_standin_dir} NAMELINK_SKIP COMPONENT standin)
  install(FILES "${_pkg_dir}/copyright" "${_pkg_out}/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ncbridge-standin COMPONENT standin)
  set(_components bridge standin)
else()
  # Built against the maker's library: there is no stand-in to package.
  set(_components bridge)
endif()
set(_focas_dir "${NCBRIDGE_FOCAS_DIR}")

# --- CPack ------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ncbridge)
set(CPACK_PACKAGE_VENDOR "ncbridge developers")
set(CPACK_PACKAGE_VERSION "${NCBRIDGE_DEB_VERSION}")
set(CPACK_PACKAGE_CONTACT "${NCBRIDGE_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NCBRIDGE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE ncbridge)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies come from the binaries. libfwlib32.so.1 belongs to no Debian
# package: dpkg-shlibdeps finds it in the build tree (a private directory for
# it) and leaves it out of Depends; the maker's library is installed by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_focas_dir}")

set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME ncbridge)
# setfacl lets the service write its metrics file in the exporter's folder.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS "acl")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SUGGESTS
    "ncbridge-standin, logrotate, prometheus-node-exporter, systemd-journal-remote")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA
    "${_pkg_dir}/conffiles;${_pkg_dir}/postinst;${_pkg_dir}/prerm;${_pkg_dir}/postrm")
set(CPACK_COMPONENT_BRIDGE_DESCRIPTION
"feed NC programs from a serial line to a machine-tool controller
ncbridge listens on an RS-232 line for NC programs sent by another device
and downloads each one it receives into the program memory of a CNC
controller over Ethernet, through the controller maker's communication
library libfwlib32.so.1, which is not part of this package. It can also send
one file or export custom macro variables.

The systemd template unit ncbridge@.service runs one hardened bridge per
serial device, that is per machine tool.")

set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME ncbridge-standin)
set(CPACK_DEBIAN_STANDIN_PACKAGE_ENHANCES ncbridge)
set(CPACK_COMPONENT_STANDIN_DESCRIPTION
"virtual controller library for trying ncbridge
A stand-in for the controller maker's libfwlib32.so.1 whose program memory is
a folder, for trying ncbridge without a machine tool. It is installed in the
private directory /usr/lib/ncbridge/standin, so it never replaces the
maker's library; ncbridge uses it only when run with
LD_LIBRARY_PATH=/usr/lib/ncbridge/standin.")

set(CPACK_PROJECT_CONFIG_FILE "${_pkg_out}/CPackProjectConfig.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" @ONLY CONTENT [[
# Read by cpack when it runs.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "Debian packages need a build configured with -DCMAKE_INSTALL_PREFIX=/usr")
  endif()
  # dpkg-shlibdeps looks up the libraries of the packages' architecture
  # (for i386: /lib/i386-linux-gnu, known to dpkg through libc6:i386),
  # not the build machine's biarch copies, which belong to other packages.
  set(ENV{DEB_HOST_ARCH} "@_deb_arch@")
endif()
]])

include(CPack)
