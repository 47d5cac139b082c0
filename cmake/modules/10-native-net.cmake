# src/native_net (ONNX model adapter) and src/disk_cache (cache folder pruning).
velmora_lib_library(velmora_native_net
  SOURCES src/native_net.cpp src/disk_cache.cpp
  LIBS velmora_fw_core)

# Fixture models, generated with python3-onnx at build time.
set(VELMORA_NATIVE_NET_FIXTURES ${CMAKE_BINARY_DIR}/fixtures/native_net)
set(_native_net_fixture_files)
foreach(f net probe net16 net64 no_bin_input plain)
  list(APPEND _native_net_fixture_files ${VELMORA_NATIVE_NET_FIXTURES}/${f}.onnx)
endforeach()
add_custom_command(
  OUTPUT ${_native_net_fixture_files}
  COMMAND ${VELMORA_PYTHON} ${CMAKE_SOURCE_DIR}/tests/fixtures/make_adapter_models.py
          ${VELMORA_NATIVE_NET_FIXTURES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/make_adapter_models.py
  COMMENT "Generating the model adapter fixtures")
add_custom_target(native_net_fixtures DEPENDS ${_native_net_fixture_files})

velmora_test(native_net_test
  SOURCES tests/native_net_test.cpp
  LIBS velmora_native_net onnxruntime nlohmann_json::nlohmann_json)
add_dependencies(native_net_test native_net_fixtures)

velmora_test(disk_cache_test
  SOURCES tests/disk_cache_test.cpp
  LIBS velmora_native_net)

velmora_bench(native_net_bench
  SOURCES bench/native_net_bench.cpp
  LIBS velmora_native_net)

# The fuzz harness is built with clang (libFuzzer), at build time when clang is
# there; the CTest run builds it itself otherwise, and fails when clang is missing.
set(VELMORA_NATIVE_NET_FUZZ_SECONDS 20 CACHE STRING "Seconds the CTest fuzz run of the model adapter lasts")
set(_native_net_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz/native_net)
set(_native_net_fuzz_script ${CMAKE_SOURCE_DIR}/fuzz/run_native_net_fuzz.sh)
find_program(VELMORA_CLANGXX NAMES clang++-14 clang++)
if(VELMORA_CLANGXX)
  add_custom_command(
    OUTPUT ${_native_net_fuzz_dir}/native_net_fuzz
    COMMAND bash ${_native_net_fuzz_script} build ${_native_net_fuzz_dir}
    DEPENDS ${_native_net_fuzz_script} ${CMAKE_SOURCE_DIR}/fuzz/native_net_fuzz.cpp
            ${CMAKE_SOURCE_DIR}/src/native_net.cpp ${CMAKE_SOURCE_DIR}/src/native_net.hpp
            ${CMAKE_SOURCE_DIR}/framework/runtime/error.cpp
            ${CMAKE_SOURCE_DIR}/framework/runtime/error.hpp
            ${CMAKE_SOURCE_DIR}/framework/codec/utf8.cpp
            ${CMAKE_SOURCE_DIR}/framework/codec/utf8.hpp
    COMMENT "Building the model adapter fuzz harness with clang")
  add_custom_target(native_net_fuzz_harness ALL
    DEPENDS ${_native_net_fuzz_dir}/native_net_fuzz)
endif()
add_test(NAME native_net_fuzz
  COMMAND bash ${_native_net_fuzz_script} run ${_native_net_fuzz_dir}
          ${VELMORA_NATIVE_NET_FIXTURES} ${VELMORA_NATIVE_NET_FUZZ_SECONDS})
set_tests_properties(native_net_fuzz PROPERTIES TIMEOUT 400
  ENVIRONMENT "VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
