# libFuzzer harnesses over the real project libraries. Only configured with
# VELMORA_FUZZ=ON, which fuzz/run.sh sets in its own build folder together with
# the compiler and the sanitizer flags; the normal build never sees them.
if(NOT VELMORA_FUZZ)
  return()
endif()

add_custom_target(fuzz_harnesses)

function(velmora_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_harnesses ${name})
endfunction()

velmora_fuzzer(native_net_fuzz SOURCES fuzz/native_net_fuzz.cpp LIBS velmora_native_net)
add_dependencies(native_net_fuzz native_net_fixtures)

velmora_fuzzer(base64_fuzz SOURCES fuzz/base64_fuzz.cpp LIBS velmora_fw_core)

velmora_fuzzer(fox_frames_fuzz SOURCES fuzz/fox_frames_fuzz.cpp LIBS velmora_fox_socket ZLIB::ZLIB)

velmora_fuzzer(inference_reply_fuzz
  SOURCES fuzz/inference_reply_fuzz.cpp
  LIBS velmora_native_inference nlohmann_json::nlohmann_json)
add_dependencies(inference_reply_fuzz inference_fixtures)
target_compile_definitions(inference_reply_fuzz
  PRIVATE "VELMORA_INFERENCE_FIXTURES=\"${VELMORA_INFERENCE_FIXTURES}\"")

velmora_fuzzer(recent_sessions_fuzz
  SOURCES fuzz/recent_sessions_fuzz.cpp
  LIBS velmora_native_inference nlohmann_json::nlohmann_json)

velmora_fuzzer(window_state_fuzz
  SOURCES fuzz/window_state_fuzz.cpp
  LIBS velmora_fw_shell nlohmann_json::nlohmann_json)

velmora_fuzzer(update_manifest_fuzz
  SOURCES fuzz/update_manifest_fuzz.cpp
  LIBS velmora_fw_updater nlohmann_json::nlohmann_json)

velmora_fuzzer(minisign_fuzz
  SOURCES fuzz/minisign_fuzz.cpp
  LIBS velmora_fw_updater PkgConfig::SODIUM)

velmora_fuzzer(json_body_fuzz
  SOURCES fuzz/json_body_fuzz.cpp
  LIBS velmora_fw_ipc nlohmann_json::nlohmann_json)
