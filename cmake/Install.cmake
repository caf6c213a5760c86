# Installation and the Debian package. The libraries go to lib/, the tools to bin/, and every
# RUNPATH is relative to the installed file ($ORIGIN), so an installed or copied tree works
# wherever it lies; mbhost finds the driver as ../lib/libmodbusdrv.so beside itself.
set(CMAKE_INSTALL_LIBDIR lib)
include(GNUInstallDirs)

set_target_properties(zelvor PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(modbusdrv PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS modbusdrv zelvor LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/driverkit/drvapi.h ${PROJECT_SOURCE_DIR}/driverkit/zelvor.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(_tool mbhost mbsim)
  if(TARGET ${_tool})
    set_target_properties(${_tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/dialog-modbus.png
              ${PROJECT_SOURCE_DIR}/docs/dialog-communication.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME modbusdrv)
set(CPACK_PACKAGE_VENDOR "Modbus driver team")
set(CPACK_PACKAGE_CONTACT "Modbus driver team <modbusdrv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Modbus master driver (RTU, ASCII, ModbusTCP) for HMI hosts, with the mbhost host and the mbsim slave")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The dependencies are read from the binaries where dpkg-shlibdeps is at hand (dpkg-dev); else the
# packages this project builds against are named.
find_program(MODBUSDRV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MODBUSDRV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libzelvor.so comes with the package itself.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/lib")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libmodbus5, libqt6widgets6, libqt6gui6, libqt6core6")
endif()
include(CPack)
