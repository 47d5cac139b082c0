find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(DW REQUIRED IMPORTED_TARGET libdw)

if(NOT VELMORA_ORT_DIR OR NOT EXISTS "${VELMORA_ORT_DIR}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "VELMORA_ORT_DIR must name the unpacked ONNX Runtime (run ./velmora.sh build)")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VELMORA_ORT_DIR}/lib/libonnxruntime.so"
  IMPORTED_SONAME "libonnxruntime.so"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_ORT_DIR}/include")
set(CMAKE_BUILD_RPATH "${VELMORA_ORT_DIR}/lib")
set(CMAKE_INSTALL_RPATH "${VELMORA_ORT_DIR}/lib")

find_program(VELMORA_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
