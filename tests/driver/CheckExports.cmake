# Fails unless the driver library's dynamic symbol table defines exactly the nine drv* exports,
# and the value library calls it needs are all classic ones: a host's own value library has none of
# the additions that zelvor.h lists.
# Usage: cmake -DLIBRARY=<path> -P CheckExports.cmake
set(expected drvDriverDialog drvGetCaps drvGetDriverName drvGetStatus drvIO drvSetSettingsHandle
             drvSetStatus drvStartComm drvStopComm)
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected exactly: ${expected}")
endif()
# The runs (hvSetElems*, hvGetElems*) are looked up at run time, where the library has them.
set(additions hvGetElemI8 hvGetElemI16 hvGetElemI32 hvGetElemType hvGetElemValue
              hvSetElemsI8 hvSetElemsU8 hvSetElemsI16 hvSetElemsU16 hvSetElemsI32 hvSetElemsU32
              hvSetElemsFloat hvSetElemsDouble hvGetElemsU8 hvGetElemsU16 hvGetElemsU32 hvGetElemsFloat
              hvGetElemsDouble)
execute_process(COMMAND nm -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE out)
string(REPLACE "\n" ";" lines "${out}")
foreach(line IN LISTS lines)
  if(line MATCHES "(hv[A-Za-z0-9]+)$")
    list(FIND additions ${CMAKE_MATCH_1} at)
    if(at GREATER_EQUAL 0)
      message(FATAL_ERROR "the driver calls ${CMAKE_MATCH_1}, which a host's value library does not have")
    endif()
  endif()
endforeach()
message(STATUS "exactly the nine exports; classic value library calls only")
