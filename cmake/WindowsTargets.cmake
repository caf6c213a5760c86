# Windows names and export tables of the two DLLs (included by the top-level CMakeLists.txt after
# the components, when WIN32).

# Zelvor.dll: the value library, exported by name and by the ordinals hosts import.
target_sources(zelvor PRIVATE ${PROJECT_SOURCE_DIR}/platform/value/Zelvor.def)
set_target_properties(zelvor PROPERTIES OUTPUT_NAME Zelvor PREFIX "" IMPORT_PREFIX "lib")
# Its import library, by ordinal: platform/value/CMakeLists.txt.

# modbusdrv.dll: exactly the nine entry points (the .def file replaces the ELF version script).
target_sources(modbusdrv PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/modbusdrv.def)
set_target_properties(modbusdrv PROPERTIES PREFIX "" IMPORT_PREFIX "lib")

# Both DLLs catch their own exceptions whatever libgcc the host has loaded (see the file).
target_sources(zelvor PRIVATE ${PROJECT_SOURCE_DIR}/platform/mingw/OwnUnwindTables.cpp)
target_sources(modbusdrv PRIVATE ${PROJECT_SOURCE_DIR}/platform/mingw/OwnUnwindTables.cpp)

# Resources of both DLLs: version information, and for the driver its manifest (resource 2, the one
# a DLL's own activation context is made from; the dialog activates it around the sheet).
enable_language(RC)
function(modbusdrv_dll_resources target file name description extra)
  set(DLL_FILE ${file})
  set(DLL_NAME ${name})
  set(DLL_DESCRIPTION ${description})
  set(DLL_EXTRA "${extra}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/VersionInfo.rc.in ${CMAKE_BINARY_DIR}/${name}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${name}.rc)
endfunction()
modbusdrv_dll_resources(zelvor Zelvor.dll Zelvor "Host value library" "")
modbusdrv_dll_resources(modbusdrv modbusdrv.dll modbusdrv "Modbus master driver"
                        "2 24 \"${CMAKE_CURRENT_LIST_DIR}/windows/modbusdrv.manifest\"")
set_property(SOURCE ${CMAKE_BINARY_DIR}/modbusdrv.rc APPEND PROPERTY OBJECT_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/windows/modbusdrv.manifest)
