# Helpers shared by the module files.
#
# velmora_framework_library(name SOURCES ... LIBS ...)  a library that is part of velmora_framework
# velmora_lib_library(name SOURCES ... LIBS ...)        a library that is part of velmora_lib
# velmora_test(name SOURCES ... LIBS ... [LABELS ...])  a GoogleTest program run by CTest
# velmora_bench(name SOURCES ... LIBS ...)              a Google Benchmark program in build/bench/

set_property(GLOBAL PROPERTY VELMORA_FRAMEWORK_LIBS "")
set_property(GLOBAL PROPERTY VELMORA_LIB_LIBS "")

function(_velmora_library kind name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY ${kind} ${name})
endfunction()

function(velmora_framework_library name)
  _velmora_library(VELMORA_FRAMEWORK_LIBS ${name} ${ARGN})
endfunction()

function(velmora_lib_library name)
  _velmora_library(VELMORA_LIB_LIBS ${name} ${ARGN})
endfunction()

function(velmora_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${A_TIMEOUT})
  # List-valued properties cannot pass through the discovery's flat property
  # list: they are set once CTest has read the discovered cases. Every case
  # carries the name of its program as a label (ctest -L runtime_test).
  set(labels ${name} ${A_LABELS})
  set(environment VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR} VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR})
  set(properties_file ${CMAKE_BINARY_DIR}/${name}_properties.cmake)
  file(CONFIGURE OUTPUT ${properties_file} @ONLY CONTENT [==[
if(DEFINED @name@_TESTS)
  set_tests_properties(${@name@_TESTS} PROPERTIES
    ENVIRONMENT [[@environment@]] LABELS [[@labels@]])
endif()
]==])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()

function(velmora_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

function(velmora_finish_aggregates)
  get_property(fw GLOBAL PROPERTY VELMORA_FRAMEWORK_LIBS)
  get_property(lib GLOBAL PROPERTY VELMORA_LIB_LIBS)
  add_library(velmora_framework INTERFACE)
  target_link_libraries(velmora_framework INTERFACE ${fw})
  add_library(velmora_lib INTERFACE)
  target_link_libraries(velmora_lib INTERFACE ${lib} velmora_framework)
endfunction()
