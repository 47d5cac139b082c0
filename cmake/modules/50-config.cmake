# The embedded configuration, the grant table, the permission check and the
# command dispatcher.
#
# Run as a script (cmake -P), this file writes the C++ source that embeds the
# files of config/ and the raw default window icon.
if(CMAKE_SCRIPT_MODE_FILE)
  set(out "// Generated from config/ at build time.\n#include \"src/context.hpp\"\n\n")
  string(APPEND out "namespace velmora::embedded {\nnamespace {\n")
  set(table "")
  set(index 0)
  string(REPLACE "," ";" files "${FILES}")
  foreach(rel IN LISTS files)
    file(READ "${ROOT}/${rel}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
           "\\1\n" bytes "${bytes}")
    string(APPEND out "const unsigned char f${index}[] = {\n${bytes}0};\n")
    string(APPEND table "    {\"${rel}\", {f${index}, ${size}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND out "const File kFiles[] = {\n${table}};\n}  // namespace\n\n")
  string(APPEND out "std::span<const File> files() { return kFiles; }\n\n}  // namespace velmora::embedded\n")
  file(WRITE "${OUT}.tmp" "${out}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

velmora_framework_library(velmora_fw_ipc
  SOURCES
    framework/ipc/pattern.cpp
    framework/ipc/acl.cpp
    framework/ipc/args.cpp
    framework/ipc/route.cpp
    framework/ipc/caller.cpp
    framework/ipc/json_body.cpp
    framework/ipc/channel_queue.cpp
    framework/ipc/page_ends.cpp
  LIBS velmora_fw_core)

file(GLOB VELMORA_CONFIG_FILES CONFIGURE_DEPENDS
  RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/config/*.json
  ${CMAKE_SOURCE_DIR}/config/permissions/*.json)
list(SORT VELMORA_CONFIG_FILES)
list(APPEND VELMORA_CONFIG_FILES icons/32x32.rgba)
list(TRANSFORM VELMORA_CONFIG_FILES PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE VELMORA_CONFIG_DEPS)
set(VELMORA_CONFIG_SOURCE ${CMAKE_BINARY_DIR}/generated/velmora_config_data.cpp)
list(JOIN VELMORA_CONFIG_FILES "," VELMORA_CONFIG_LIST)
add_custom_command(
  OUTPUT ${VELMORA_CONFIG_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DFILES=${VELMORA_CONFIG_LIST}
          -DOUT=${VELMORA_CONFIG_SOURCE} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VELMORA_CONFIG_DEPS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the configuration"
  VERBATIM)

velmora_lib_library(velmora_context
  SOURCES src/context.cpp ${VELMORA_CONFIG_SOURCE}
  LIBS velmora_fw_ipc)
if(VELMORA_DEV)
  target_compile_definitions(velmora_context PRIVATE VELMORA_DEV_BUILD)
endif()

velmora_lib_library(velmora_dispatcher
  SOURCES src/dispatcher.cpp
  LIBS velmora_fw_ipc)

velmora_test(acl_test
  SOURCES tests/acl_test.cpp
  LIBS velmora_context velmora_fw_ipc)
velmora_test(json_body_test
  SOURCES tests/json_body_test.cpp
  LIBS velmora_fw_ipc)
velmora_test(channel_queue_test
  SOURCES tests/channel_queue_test.cpp
  LIBS velmora_fw_ipc)
velmora_test(context_test
  SOURCES tests/context_test.cpp
  LIBS velmora_context)
target_compile_definitions(context_test PRIVATE VELMORA_SOURCE_DIR_FALLBACK="${CMAKE_SOURCE_DIR}")
velmora_test(dispatcher_test
  SOURCES tests/dispatcher_test.cpp
  LIBS velmora_dispatcher velmora_context)
velmora_bench(acl_bench
  SOURCES bench/acl_bench.cpp
  LIBS velmora_dispatcher velmora_context)

# The dispatcher against the real managed-state types and bodies.
velmora_test(dispatcher_state_test
  SOURCES tests/dispatcher_state_test.cpp
  LIBS velmora_shell velmora_dispatcher velmora_fox_socket velmora_native_inference)
