# The logging plugin, the panic record, the secret store and the notification permission.
velmora_framework_library(velmora_fw_log
  SOURCES framework/plugins/log.cpp
  LIBS velmora_fw_core)

velmora_lib_library(velmora_diagnostics
  SOURCES src/diagnostics.cpp
  LIBS velmora_fw_log velmora_fw_core)

velmora_test(diagnostics_test
  SOURCES tests/diagnostics_test.cpp
  LIBS velmora_diagnostics velmora_fw_log)

velmora_framework_library(velmora_fw_platform
  SOURCES
    framework/platform/credential_store.cpp
    framework/platform/memory_store.cpp
    framework/platform/secret_service.cpp
    framework/platform/notification_center.cpp
  LIBS velmora_fw_core PkgConfig::SECRET PkgConfig::GIO)

velmora_lib_library(velmora_credentials
  SOURCES src/credentials.cpp
  LIBS velmora_fw_platform velmora_fw_core)

velmora_test(credentials_test
  SOURCES tests/credentials_test.cpp
  LIBS velmora_credentials)

velmora_lib_library(velmora_notifications
  SOURCES src/notifications.cpp
  LIBS velmora_fw_platform velmora_fw_core)

velmora_framework_library(velmora_fw_notification
  SOURCES framework/plugins/notification.cpp
  LIBS velmora_fw_platform velmora_fw_ipc velmora_fw_core)

velmora_test(notifications_test
  SOURCES tests/notifications_test.cpp
  LIBS velmora_notifications velmora_fw_notification PkgConfig::GIO)

# Against a real gnome-keyring in a private D-Bus session: one CTest entry that
# runs the whole program through the wrapper.
add_executable(credentials_keyring_test tests/credentials_keyring_test.cpp)
target_include_directories(credentials_keyring_test PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(credentials_keyring_test PRIVATE velmora_credentials velmora_fw_platform
  GTest::gtest_main Threads::Threads)
set_target_properties(credentials_keyring_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME credentials_keyring_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/run_with_keyring.sh $<TARGET_FILE:credentials_keyring_test>)
set_tests_properties(credentials_keyring_test PROPERTIES TIMEOUT 300
  LABELS credentials_keyring_test
  ENVIRONMENT "VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
