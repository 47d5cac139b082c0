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
