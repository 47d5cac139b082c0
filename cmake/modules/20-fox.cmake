# Fox server bridge: connections, frame codec, server directory, command bodies.
string(REPLACE "," ";" _fox_bootstrap "${VELMORA_FOX_BOOTSTRAP}")
list(LENGTH _fox_bootstrap _fox_bootstrap_count)
set(_fox_ipv4 "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
if(NOT _fox_bootstrap_count EQUAL 2)
  message(FATAL_ERROR "VELMORA_FOX_BOOTSTRAP must be two IPv4 addresses \"a,b\"")
endif()
foreach(_addr IN LISTS _fox_bootstrap)
  if(NOT _addr MATCHES "${_fox_ipv4}")
    message(FATAL_ERROR "VELMORA_FOX_BOOTSTRAP: ${_addr} is not an IPv4 address")
  endif()
endforeach()

# libdeflate: the Adler-32 of received frames and of their inflated bodies (zlib inflates).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

velmora_lib_library(velmora_fox_socket
  SOURCES src/fox_socket.cpp
  LIBS velmora_fw_core ZLIB::ZLIB PkgConfig::LIBDEFLATE)
target_compile_definitions(velmora_fox_socket
  PRIVATE "VELMORA_FOX_BOOTSTRAP=\"${VELMORA_FOX_BOOTSTRAP}\"")

velmora_test(fox_socket_test
  SOURCES tests/fox_socket_test.cpp
  LIBS velmora_fox_socket velmora_fw_ipc ZLIB::ZLIB
  TIMEOUT 120)
target_compile_definitions(fox_socket_test
  PRIVATE "VELMORA_FOX_BOOTSTRAP=\"${VELMORA_FOX_BOOTSTRAP}\"")

velmora_bench(fox_bench
  SOURCES bench/fox_bench.cpp
  LIBS velmora_fox_socket ZLIB::ZLIB)
