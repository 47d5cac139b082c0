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
