# src/katago_net: ONNX Runtime sessions for KataGo networks and their evaluation.
velmora_lib_library(velmora_katago_net
  SOURCES src/katago_net.cpp
  LIBS velmora_native_net velmora_fw_core onnxruntime nlohmann_json::nlohmann_json)

# Small KataGo-shaped networks and numpy reference outputs (file list in make_nets.py).
# Other test programs use them too: add_dependencies(<test> katago_fixtures) and read
# VELMORA_KATAGO_FIXTURES, i.e. ${CMAKE_BINARY_DIR}/fixtures/katago.
set(VELMORA_KATAGO_FIXTURES ${CMAKE_BINARY_DIR}/fixtures/katago)
set(_katago_fixture_files)
foreach(f tiny-f32 tiny-f16 tiny-meta-f32 tiny-meta-f16 tiny-nomore-f32 policy-flat-f32
          policy-6ch-f32 broken-no-bin-input broken-no-ownership broken-policy-no-pass
          broken-ownership-2ch broken-misc-rank1
          broken-misc-rank3 broken-misc-batch odd-bin-input-f64 odd-f16-in-f32-out)
  list(APPEND _katago_fixture_files ${VELMORA_KATAGO_FIXTURES}/${f}.onnx)
endforeach()
foreach(f tiny-f32 tiny-f16 tiny-meta-f32 tiny-nomore-f32 policy-6ch-f32)
  list(APPEND _katago_fixture_files ${VELMORA_KATAGO_FIXTURES}/${f}.ref.json)
endforeach()
add_custom_command(
  OUTPUT ${_katago_fixture_files}
  COMMAND ${VELMORA_PYTHON} ${CMAKE_SOURCE_DIR}/tests/fixtures/make_nets.py
          ${VELMORA_KATAGO_FIXTURES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/make_nets.py
  COMMENT "Generating the KataGo network fixtures")
add_custom_target(katago_fixtures DEPENDS ${_katago_fixture_files})

set(_katago_bench_files
  ${VELMORA_KATAGO_FIXTURES}/bench-b6c96-f32.onnx ${VELMORA_KATAGO_FIXTURES}/bench-b6c96-f16.onnx)
add_custom_command(
  OUTPUT ${_katago_bench_files}
  COMMAND ${VELMORA_PYTHON} ${CMAKE_SOURCE_DIR}/tests/fixtures/make_nets.py --bench
          ${VELMORA_KATAGO_FIXTURES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/make_nets.py
  COMMENT "Generating the KataGo benchmark networks")
add_custom_target(katago_bench_fixtures DEPENDS ${_katago_bench_files})

velmora_test(katago_net_test
  SOURCES tests/katago_net_test.cpp
  LIBS velmora_katago_net velmora_fw_core onnxruntime nlohmann_json::nlohmann_json
  TIMEOUT 120)
add_dependencies(katago_net_test katago_fixtures)

velmora_bench(katago_net_bench
  SOURCES bench/katago_net_bench.cpp
  LIBS velmora_katago_net velmora_fw_core onnxruntime)
add_dependencies(katago_net_bench katago_bench_fixtures)
target_compile_definitions(katago_net_bench
  PRIVATE "VELMORA_KATAGO_FIXTURES=\"${VELMORA_KATAGO_FIXTURES}\"")
