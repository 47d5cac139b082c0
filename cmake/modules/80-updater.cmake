# framework/plugins: the updater (signed updates) and deep links.
velmora_framework_library(velmora_fw_updater
  SOURCES
    framework/plugins/updater.cpp
    framework/plugins/updater_http.cpp
    framework/plugins/updater_verify.cpp
    framework/plugins/updater_install.cpp
    framework/plugins/deep_link.cpp
  LIBS velmora_fw_core velmora_fw_ipc CURL::libcurl PkgConfig::SODIUM PkgConfig::ARCHIVE)

# The desktop entry registers the program for velmora: links.
install(FILES packaging/velmora.desktop DESTINATION share/applications)

velmora_test(updater_test
  SOURCES tests/updater_test.cpp
  LIBS velmora_fw_updater velmora_fw_shell OpenSSL::SSL OpenSSL::Crypto PkgConfig::ARCHIVE ZLIB::ZLIB)
velmora_test(deep_link_test
  SOURCES tests/deep_link_test.cpp
  LIBS velmora_fw_updater)
target_compile_definitions(updater_test PRIVATE VELMORA_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
velmora_test(single_instance_test
  SOURCES tests/single_instance_test.cpp
  LIBS velmora_fw_shell velmora_fw_updater)
# A later launch's hand-over alone, plain even in sanitizer builds.
add_executable(launch_probe tests/launch_probe.cpp)
target_include_directories(launch_probe PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(launch_probe PRIVATE -fno-sanitize=all)
target_link_options(launch_probe PRIVATE -fno-sanitize=all)
set_target_properties(launch_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_definitions(single_instance_test PRIVATE VELMORA_LAUNCH_PROBE="$<TARGET_FILE:launch_probe>")
add_dependencies(single_instance_test launch_probe)
