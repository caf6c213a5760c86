# Settings of the Windows build (included by the top-level CMakeLists.txt when WIN32).
#
# The DLLs must load on a machine without any MinGW runtime: the C and C++ runtimes and winpthreads
# are linked in statically, so only system DLLs (KERNEL32, WS2_32, msvcrt, ...) are imported.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 7 API level: inet_ntop, GetTickCount64 and friends.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

# The settings dialog uses the Win32 backend of the MFC-like layer (no Qt); the tools and benchmarks
# are POSIX programs.
foreach(_opt MODBUSDRV_TOOLS MODBUSDRV_BENCH MODBUSDRV_FUZZ)
  if(${_opt})
    message(STATUS "Windows build: ${_opt} is not available, switched off")
    set(${_opt} OFF CACHE BOOL "" FORCE)
  endif()
endforeach()

# Test programs run under Wine: during the build (test discovery) and from ctest. Without Wine the
# DLLs still build; the tests are left out.
if(MODBUSDRV_TESTS)
  find_program(MODBUSDRV_WINE wine)
  if(NOT MODBUSDRV_WINE)
    message(STATUS "Windows build: wine not found, tests switched off")
    set(MODBUSDRV_TESTS OFF CACHE BOOL "" FORCE)
  else()
    # A prefix of the build's own unless the caller chose one; no debug chatter on stderr.
    configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE @ONLY)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
    # GoogleTest is built from Debian's sources for this target (libgtest-dev is Linux only).
    list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/windows)
  endif()
endif()
