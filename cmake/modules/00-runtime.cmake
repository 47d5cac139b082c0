# framework/runtime and framework/codec: the vocabulary every module uses.
velmora_framework_library(velmora_fw_core
  SOURCES
    framework/runtime/error.cpp
    framework/runtime/panic.cpp
    framework/runtime/mutex.hpp
    framework/runtime/async.cpp
    framework/runtime/log.cpp
    framework/runtime/thread.cpp
    framework/runtime/file.cpp
    framework/runtime/program.cpp
    framework/codec/debug.cpp
    framework/codec/base64.cpp
    framework/codec/half.cpp
    framework/codec/sha256.cpp
    framework/codec/utf8.cpp
    framework/codec/json_errors.cpp
    framework/codec/json_read.cpp
  LIBS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads OpenSSL::Crypto
       PkgConfig::DW ${CMAKE_DL_LIBS})

velmora_test(runtime_test
  SOURCES tests/runtime_test.cpp
  LIBS velmora_fw_core)
velmora_test(codec_test
  SOURCES tests/codec_test.cpp
  LIBS velmora_fw_core)
velmora_test(onnxruntime_smoke_test
  SOURCES tests/onnxruntime_smoke_test.cpp
  LIBS onnxruntime)
velmora_bench(codec_bench
  SOURCES bench/codec_bench.cpp
  LIBS velmora_fw_core)
velmora_bench(runtime_bench
  SOURCES bench/runtime_bench.cpp
  LIBS velmora_fw_core)
velmora_test(files_test
  SOURCES tests/files_test.cpp
  LIBS velmora_fw_core)
