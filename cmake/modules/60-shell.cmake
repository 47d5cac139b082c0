# The desktop shell: the GTK/WebKitGTK application framework, its plugins, the
# program's start-up and main window, and the program itself.

# Page scripts embedded as C++ string literals.
function(velmora_embed_script source output)
  file(READ ${CMAKE_SOURCE_DIR}/${source} text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/${output}
       CONTENT "R\"__velmora__(\n${text})__velmora__\"\n" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${source})
endfunction()
velmora_embed_script(framework/webview/bridge.js framework/webview/bridge_script.inc)
velmora_embed_script(framework/webview/document.js framework/webview/document_script.inc)
velmora_embed_script(framework/plugins/opener.js framework/plugins/opener_script.inc)

velmora_framework_library(velmora_fw_shell
  SOURCES
    framework/app/paths.cpp
    framework/app/builder.cpp
    framework/webview/window.cpp
    framework/webview/gtk/gtk_app.cpp
    framework/webview/gtk/gtk_window.cpp
    framework/webview/gtk/gtk_bridge.cpp
    framework/webview/gtk/gtk_calls.cpp
    framework/plugins/core.cpp
    framework/plugins/single_instance.cpp
    framework/plugins/window_state.cpp
    framework/plugins/process.cpp
    framework/plugins/opener.cpp
    framework/plugins/os.cpp
  LIBS velmora_fw_core velmora_fw_ipc velmora_fw_updater PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::GIO)

velmora_lib_library(velmora_shell
  SOURCES src/lib.cpp src/main_window.cpp
  LIBS velmora_fw_shell velmora_context velmora_dispatcher velmora_diagnostics
       velmora_fox_socket velmora_native_inference velmora_fw_updater
       velmora_credentials velmora_notifications velmora_fw_notification)

add_executable(velmora src/main.cpp)
target_link_libraries(velmora PRIVATE velmora_lib)
set_target_properties(velmora PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# End-to-end cases: the real program under Xvfb. They share port 5173 and the
# single-instance socket, so they never run at the same time; they also run
# alone, so that a loaded machine (the fuzz run, model builds) cannot starve a
# real window and web engine past the cases' waits.
set(VELMORA_E2E_CASES acl_and_popup open_without_size second_launch stale_socket window_state
    fox_channel deep_link commands panic_record min_size start_failures update_restart
    frame_boundary mistyped_args requests_in_flight page_key_hidden popup_boundary
    popup_closes_itself refused_large_body call_bodies launch_race send_during_analysis
    connects_in_flight fox_oversized_memory)
# Cases of the other case files: every "def case_<name>" of tests/e2e/cases_*.py.
file(GLOB VELMORA_E2E_CASE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/cases_*.py)
list(SORT VELMORA_E2E_CASE_FILES)
foreach(case_file IN LISTS VELMORA_E2E_CASE_FILES)
  file(STRINGS ${case_file} case_lines REGEX "^def case_[A-Za-z0-9_]+\\(")
  foreach(line IN LISTS case_lines)
    string(REGEX REPLACE "^def case_([A-Za-z0-9_]+)\\(.*" "\\1" case "${line}")
    list(APPEND VELMORA_E2E_CASES ${case})
  endforeach()
endforeach()
foreach(case IN LISTS VELMORA_E2E_CASES)
  add_test(NAME e2e.${case}
           COMMAND ${VELMORA_PYTHON} ${CMAKE_SOURCE_DIR}/tests/e2e/cases.py ${case}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e.${case} PROPERTIES
    TIMEOUT 150
    RESOURCE_LOCK velmora_e2e
    RUN_SERIAL TRUE
    LABELS e2e
    ENVIRONMENT "VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
endforeach()

# Two builds of one small program on the framework that tell their version: the
# update_restart case installs the second over the first and restarts into it.
foreach(v IN ITEMS 1 2)
  add_executable(update_probe_${v} tests/e2e/update_probe.cpp)
  target_link_libraries(update_probe_${v} PRIVATE velmora_fw_shell velmora_fw_updater)
  target_compile_definitions(update_probe_${v} PRIVATE PROBE_VERSION="${v}.0.0")
  set_target_properties(update_probe_${v} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/e2e-tools)
endforeach()

# The program with its updater pointed at a test endpoint: a real page downloads
# and installs through it.
add_executable(update_page_probe tests/e2e/update_page_probe.cpp)
target_include_directories(update_page_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(update_page_probe PRIVATE velmora_lib)
set_target_properties(update_page_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/e2e-tools)
# A million 16-byte TLS records take a loaded machine or a sanitizer build a while.
set_tests_properties(e2e.update_progress_in_pieces PROPERTIES TIMEOUT 600)
set_property(TEST e2e.update_progress_in_pieces APPEND PROPERTY ENVIRONMENT
             VELMORA_E2E_WATCHDOG=580)

velmora_test(json_backlog_test
  SOURCES tests/json_backlog_test.cpp
  LIBS velmora_fw_shell)

velmora_test(shell_test
  SOURCES tests/shell_test.cpp
  LIBS velmora_shell velmora_fw_shell)

# The shell benchmark drives the real program and a minimal WebKitGTK window.
add_executable(minimal_webview bench/minimal_webview.cpp)
target_link_libraries(minimal_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
set_target_properties(minimal_webview PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench-tools/shell_bench
     CONTENT "#!/bin/sh\nexec ${VELMORA_PYTHON} ${CMAKE_SOURCE_DIR}/bench/shell_bench.py --build-dir ${CMAKE_BINARY_DIR} \"$@\"\n")
file(COPY ${CMAKE_BINARY_DIR}/bench-tools/shell_bench DESTINATION ${CMAKE_BINARY_DIR}/bench
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(shell_bench ALL DEPENDS velmora minimal_webview)

# The setup step as the framework runs it, in a child process per case.
add_executable(startup_probe tests/startup_probe.cpp)
target_include_directories(startup_probe PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(startup_probe PRIVATE velmora_lib)
set_target_properties(startup_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
velmora_test(startup_test SOURCES tests/startup_test.cpp)
target_compile_definitions(startup_test PRIVATE VELMORA_STARTUP_PROBE="$<TARGET_FILE:startup_probe>")
add_dependencies(startup_test startup_probe)

# The end-to-end cases send the page a small KataGo network, and a larger one to analyse with.
add_custom_target(e2e_fixtures ALL)
add_dependencies(e2e_fixtures katago_fixtures katago_bench_fixtures)

# Inference from the page: the real program against the native command body,
# driven by native_request_driver on the same requests.
add_executable(native_request_driver bench/native_request_driver.cpp)
target_include_directories(native_request_driver PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(native_request_driver PRIVATE velmora_native_inference Threads::Threads)
set_target_properties(native_request_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bench-tools/inference_page_bench
     CONTENT "#!/bin/sh\nexec ${VELMORA_PYTHON} ${CMAKE_SOURCE_DIR}/bench/inference_page_bench.py --build-dir ${CMAKE_BINARY_DIR} \"$@\"\n")
file(COPY ${CMAKE_BINARY_DIR}/bench-tools/inference_page_bench DESTINATION ${CMAKE_BINARY_DIR}/bench
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(inference_page_bench ALL DEPENDS velmora native_request_driver inference_bench_fixtures)

velmora_test(answer_stream_test
  SOURCES tests/answer_stream_test.cpp
  LIBS velmora_fw_shell)

velmora_test(call_headers_test
  SOURCES tests/call_headers_test.cpp
  LIBS velmora_fw_shell)
velmora_test(call_queue_test
  SOURCES tests/call_queue_test.cpp
  LIBS velmora_fw_shell velmora_context)
