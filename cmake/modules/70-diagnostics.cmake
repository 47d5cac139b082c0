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
  LIBS velmora_fw_core PkgConfig::SECRET PkgConfig::GIO)

velmora_lib_library(velmora_credentials
  SOURCES src/credentials.cpp
  LIBS velmora_fw_platform velmora_fw_core)

velmora_test(credentials_test
  SOURCES tests/credentials_test.cpp
  LIBS velmora_credentials)
