# Installation and the Debian packages, split as Debian splits a library:
#   libmodbusdrv2     the driver and the value library, with versioned SONAMEs, and the README
#   libmodbusdrv-dev  the headers (include/modbusdrv/), the unversioned links, a pkg-config file and a
#                     CMake package configuration
#   modbus-tools      mbhost and mbsim with their manual pages
# and a -dbgsym package beside each package with binaries, which are stripped. The libraries go to
# the multiarch directory (lib/x86_64-linux-gnu on Debian), the tools to bin/; every RUNPATH is
# relative to the installed file ($ORIGIN), so an installed tree still works when copied elsewhere.
# Nothing installed names the build tree: mbhost finds the driver beside itself or by its SONAME.
# CMAKE_INSTALL_LIBDIR: chosen in the top-level CMakeLists.txt (mbhost looks there for the driver).
include(CMakePackageConfigHelpers)

set(MODBUSDRV_SOVERSION ${PROJECT_VERSION_MAJOR})
set(MODBUSDRV_LIB_PACKAGE libmodbusdrv${MODBUSDRV_SOVERSION})
set(MODBUSDRV_DEV_PACKAGE libmodbusdrv-dev)
set(MODBUSDRV_TOOLS_PACKAGE modbus-tools)
set(MODBUSDRV_MAINTAINER "Modbus driver team <modbusdrv@example.org>"
    CACHE STRING "The Maintainer of the Debian packages (name <mail address>)")

# A shared library is not a program: Debian installs it without the execute bits.
set(_library_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set_target_properties(zelvor modbusdrv PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${MODBUSDRV_SOVERSION}
                                                  INSTALL_RPATH "$ORIGIN")
install(TARGETS modbusdrv zelvor
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS ${_library_permissions}
                COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/driverkit/drvapi.h ${PROJECT_SOURCE_DIR}/driverkit/zelvor.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/modbusdrv COMPONENT dev)

# pkg-config: written at install time, when the prefix is known (cpack installs into /usr).
install(CODE "
  set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/package/modbusdrv.pc.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/modbusdrv.pc\" @ONLY)
" COMPONENT dev)

# find_package(modbusdrv): imported targets found relative to the configuration file.
set(_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/modbusdrv)
file(RELATIVE_PATH CONFIG_TO_PREFIX /${_config_dir} /)
set(LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(DRIVER_SONAME libmodbusdrv.so.${MODBUSDRV_SOVERSION})
set(ZELVOR_SONAME libzelvor.so.${MODBUSDRV_SOVERSION})
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/modbusdrvConfig.cmake.in
               ${CMAKE_BINARY_DIR}/package/modbusdrvConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/modbusdrvConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/modbusdrvConfig.cmake
              ${CMAKE_BINARY_DIR}/package/modbusdrvConfigVersion.cmake
        DESTINATION ${_config_dir} COMPONENT dev)

# Manual pages of the tools, made from their --help by help2man (the help is the one text of
# their options) and compressed as Debian wants them.
find_program(MODBUSDRV_HELP2MAN help2man)
find_program(MODBUSDRV_GZIP gzip)
set(_tool_summary_mbhost "command-line host for the Modbus master driver")
set(_tool_summary_mbsim "Modbus slave simulator for trying the Modbus driver without hardware")
foreach(_tool mbhost mbsim)
  if(NOT TARGET ${_tool})
    continue()
  endif()
  set_target_properties(${_tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # Not from a sanitizer build, whose tools may report at exit what a package never ships.
  if(MODBUSDRV_HELP2MAN AND MODBUSDRV_GZIP AND NOT MODBUSDRV_SANITIZE)
    set(_page ${CMAKE_BINARY_DIR}/man/${_tool}.1)
    add_custom_command(
      OUTPUT ${_page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${MODBUSDRV_HELP2MAN} --no-info --no-discard-stderr --section 1 --name "${_tool_summary_${_tool}}"
              --output ${_page} $<TARGET_FILE:${_tool}>
      COMMAND ${MODBUSDRV_GZIP} -9nf ${_page}
      DEPENDS ${_tool}
      VERBATIM)
    add_custom_target(${_tool}_manpage ALL DEPENDS ${_page}.gz)
    install(FILES ${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  elseif(NOT MODBUSDRV_SANITIZE)
    message(WARNING "help2man or gzip not found: the package of ${_tool} will have no manual page")
  endif()
endforeach()

# Every package's copyright and changelog in its own documentation directory; the README and the
# pictures it shows (docs/, where its links point) with the libraries.
# The date is the build information's: SOURCE_DATE_EPOCH when set, else the last commit's.
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_package(Git QUIET)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _git_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_git_date)
    set(_changelog_date "${_git_date}")
  endif()
endif()
set(VERSION ${PROJECT_VERSION})
set(SOVERSION ${MODBUSDRV_SOVERSION})
set(MAINTAINER "${MODBUSDRV_MAINTAINER}")
set(DATE "${_changelog_date}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/copyright ${CMAKE_BINARY_DIR}/package/copyright @ONLY)
if(MODBUSDRV_GZIP)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
    COMMAND ${MODBUSDRV_GZIP} -9nc ${CMAKE_BINARY_DIR}/package/changelog > ${CMAKE_BINARY_DIR}/package/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/package/changelog)
  add_custom_target(modbusdrv_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz)
endif()
foreach(_component lib dev tools)
  string(TOUPPER ${_component} _upper)
  set(_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MODBUSDRV_${_upper}_PACKAGE})
  install(FILES ${CMAKE_BINARY_DIR}/package/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
          DESTINATION ${_docdir} COMPONENT ${_component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MODBUSDRV_LIB_PACKAGE} COMPONENT lib)
file(GLOB _pictures ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${_pictures} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MODBUSDRV_LIB_PACKAGE}/docs COMPONENT lib)

# The packages (cpack -G DEB in the build directory).
set(CPACK_PACKAGE_NAME modbusdrv)
set(CPACK_PACKAGE_VENDOR "Modbus driver team")
set(CPACK_PACKAGE_CONTACT "${MODBUSDRV_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE modbusdrv)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The binaries are stripped as their debug symbols go to the -dbgsym packages (which needs them
# unstripped until then: no CPACK_STRIP_FILES).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${MODBUSDRV_LIB_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${MODBUSDRV_DEV_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${MODBUSDRV_TOOLS_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_LIB_DESCRIPTION "Modbus master driver for HMI hosts (RTU, ASCII, ModbusTCP)
An HMI or SCADA host loads libmodbusdrv and drives it through nine C
functions (drvGetDriverName to drvSetStatus): every tag read or write
becomes Modbus requests to a slave over a serial line (RTU or ASCII) or
over ModbusTCP. The driver brings its own settings dialog (Qt 6).
.
This package holds the driver and libzelvor, the host value library
that the driver and its hosts exchange values through.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Modbus master driver for HMI hosts - development files
An HMI or SCADA host loads libmodbusdrv and drives it through nine C
functions (drvGetDriverName to drvSetStatus): every tag read or write
becomes Modbus requests to a slave over RTU, ASCII or ModbusTCP.
.
This package holds the headers (drvapi.h, zelvor.h), a pkg-config file
and a CMake package configuration (find_package(modbusdrv)).")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line Modbus host and slave simulator for libmodbusdrv
mbhost loads the Modbus master driver like an HMI host does: it reads,
writes and polls registers and coils of a device over RTU, ASCII or
ModbusTCP (with or without a function table), keeps the driver's settings
in a file and opens the driver's settings dialog.
.
mbsim is a Modbus slave for trying the driver without hardware: ModbusTCP
on loopback, RTU or ASCII on a serial device or a pty of its own.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${MODBUSDRV_LIB_PACKAGE} (= ${PROJECT_VERSION})")
# mbhost loads the driver with dlopen, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${MODBUSDRV_LIB_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package/DebianPostBuild.cmake)
# The dependencies are read from the binaries where dpkg-shlibdeps is at hand (dpkg-dev); else the
# packages this project builds against are named.
find_program(MODBUSDRV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MODBUSDRV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libzelvor comes with the package itself.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/lib")
else()
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libqt6widgets6, libqt6gui6, libqt6core6")
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libc6, libstdc++6, libgcc-s1, libmodbus5")
endif()
include(CPack)
