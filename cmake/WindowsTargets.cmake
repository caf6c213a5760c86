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
