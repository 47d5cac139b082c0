# src/native_inference: the inference service, its request protocol and IPC command bodies.
velmora_lib_library(velmora_native_inference
  SOURCES src/native_inference.cpp
  LIBS velmora_katago_net velmora_native_net velmora_fw_core onnxruntime
       nlohmann_json::nlohmann_json)

# Networks from make_nets.py, generated into this module's own fixture folder.
set(VELMORA_INFERENCE_FIXTURES ${CMAKE_BINARY_DIR}/fixtures/inference)
set(_inference_fixture_files)
foreach(f tiny-f32.onnx tiny-f16.onnx tiny-meta-f32.onnx tiny-nomore-f32.onnx
          broken-no-ownership.onnx tiny-f32.ref.json tiny-f16.ref.json tiny-meta-f32.ref.json)
  list(APPEND _inference_fixture_files ${VELMORA_INFERENCE_FIXTURES}/${f})
endforeach()
add_custom_command(
  OUTPUT ${_inference_fixture_files}
  COMMAND ${VELMORA_PYTHON} ${CMAKE_SOURCE_DIR}/tests/fixtures/make_nets.py
          ${VELMORA_INFERENCE_FIXTURES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/make_nets.py
  COMMENT "Generating the inference service fixtures")
add_custom_target(inference_fixtures DEPENDS ${_inference_fixture_files})

set(_inference_bench_files ${VELMORA_INFERENCE_FIXTURES}/bench-b6c96-f16.onnx
                           ${VELMORA_INFERENCE_FIXTURES}/bench-b6c96-f32.onnx)
add_custom_command(
  OUTPUT ${_inference_bench_files}
  COMMAND ${VELMORA_PYTHON} ${CMAKE_SOURCE_DIR}/tests/fixtures/make_nets.py --bench
          ${VELMORA_INFERENCE_FIXTURES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/make_nets.py
  COMMENT "Generating the inference benchmark networks")
add_custom_target(inference_bench_fixtures DEPENDS ${_inference_bench_files})

# The protocol, the session cache and the command bodies, on one shared runtime.
velmora_test(native_inference_test
  SOURCES tests/native_inference_test.cpp
  LIBS velmora_native_inference nlohmann_json::nlohmann_json
  TIMEOUT 240)
add_dependencies(native_inference_test inference_fixtures)

# Start-up and warm-up: a process of its own, since it creates the runtime itself.
velmora_test(native_inference_start_test
  SOURCES tests/native_inference_start_test.cpp
  LIBS velmora_native_inference nlohmann_json::nlohmann_json
  TIMEOUT 120)
add_dependencies(native_inference_start_test inference_fixtures)

velmora_bench(native_inference_bench
  SOURCES bench/native_inference_bench.cpp
  LIBS velmora_native_inference)
add_dependencies(native_inference_bench inference_bench_fixtures)
target_compile_definitions(native_inference_bench
  PRIVATE "VELMORA_INFERENCE_FIXTURES=\"${VELMORA_INFERENCE_FIXTURES}\"")
