# The agent's built-in resources: the engine's signature keys (NEWNIMO5.pem, NIMO5.rsa), the engine
# manifests (tarq<version>.sha512), the unsigned-components manifest (xpkUnsignedComponents.sha512)
# and the maker's four package signing keys (<ID>.pub). They are compiled into the agent as the Qt
# resource "sign" from one folder chosen here.
#
# WYN_RESOURCE_DIR empty (the default): the build makes a test set in <build>/resources: fresh key
# pairs (OpenSSL, GnuPG), a small engine and bundle, and the manifests computed from them. The
# private halves stay in <build>/resources/private for the tests and the test bundle builder.
set(WYN_RESOURCE_DIR "" CACHE PATH "Folder of the agent's built-in keys and manifests (empty: a test set made by the build)")

set(wyn_engine_versions 740 741 742 750 751 752 753)
if(WYN_RESOURCE_DIR)
  set(wyn_resource_set ${WYN_RESOURCE_DIR})
  set(wyn_resource_kind "the resource set in ${WYN_RESOURCE_DIR}")
else()
  set(wyn_test_resources ${CMAKE_BINARY_DIR}/resources)
  if(NOT EXISTS ${wyn_test_resources}/set/xpkUnsignedComponents.sha512)
    message(STATUS "Making the test resource set in ${wyn_test_resources}")
    execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/make-test-resources.sh ${wyn_test_resources}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "The test resource set could not be made (openssl, gpg, sha512sum needed)")
    endif()
  endif()
  set(wyn_resource_set ${wyn_test_resources}/set)
  set(wyn_resource_kind "the test resource set made by the build")
endif()

set(wyn_resource_files NEWNIMO5.pem NIMO5.rsa xpkUnsignedComponents.sha512)
foreach(v ${wyn_engine_versions})
  list(APPEND wyn_resource_files tarq${v}.sha512)
endforeach()
foreach(f ${wyn_resource_files})
  if(NOT EXISTS ${wyn_resource_set}/${f})
    message(FATAL_ERROR "The resource set ${wyn_resource_set} lacks ${f}")
  endif()
endforeach()

# The maker keys, in file-name order: their ids and the names rpm gives them once imported
# ("gpg-pubkey-<id>-<creation time in hexadecimal>").
file(GLOB wyn_maker_keys RELATIVE ${wyn_resource_set} ${wyn_resource_set}/*.pub)
list(SORT wyn_maker_keys)
list(LENGTH wyn_maker_keys wyn_maker_key_count)
if(NOT wyn_maker_key_count EQUAL 4)
  message(FATAL_ERROR "The resource set ${wyn_resource_set} must hold four maker keys <ID>.pub")
endif()
find_program(WYN_GPG gpg REQUIRED)
set(wyn_key_ids "")
set(wyn_key_entries "")
foreach(f ${wyn_maker_keys})
  string(REGEX REPLACE "\\.pub$" "" id ${f})
  string(TOLOWER ${id} id)
  execute_process(COMMAND ${WYN_GPG} --batch --with-colons --show-keys ${wyn_resource_set}/${f}
                  OUTPUT_VARIABLE listing ERROR_QUIET RESULT_VARIABLE rc)
  string(REGEX MATCH "(^|\n)pub:[^:]*:[^:]*:[^:]*:([0-9A-Fa-f]+):([0-9]+):" m "${listing}")
  if(NOT rc EQUAL 0 OR NOT m)
    message(FATAL_ERROR "${wyn_resource_set}/${f} is no OpenPGP public key")
  endif()
  string(TOLOWER ${CMAKE_MATCH_2} long)
  set(created_decimal ${CMAKE_MATCH_3})
  if(NOT long MATCHES "${id}$")
    message(FATAL_ERROR "${wyn_resource_set}/${f} holds the key ${long}, not ${id}")
  endif()
  math(EXPR created "${created_decimal}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" created ${created})
  string(TOLOWER ${created} created)
  string(LENGTH ${created} n)
  while(n LESS 8)
    set(created "0${created}")
    string(LENGTH ${created} n)
  endwhile()
  string(APPEND wyn_key_ids "    \"${id}\",\n")
  string(APPEND wyn_key_entries "    \"gpg-pubkey-${id}-${created}\",\n")
  list(APPEND wyn_resource_files ${f})
endforeach()

set(wyn_generated ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${wyn_generated}/builtinkeys.h CONTENT
"// Made by the build from ${wyn_resource_set}: the maker's package signing keys built into the agent.
#pragma once
static const int kBuiltInKeyCount = 4;
// Key ids as rpm writes them (lower case); the key files are named with them in upper case.
static const char* const kBuiltInKeyIds[kBuiltInKeyCount] = {
${wyn_key_ids}};
// The names under which rpm installs them.
static const char* const kBuiltInKeyEntries[kBuiltInKeyCount] = {
${wyn_key_entries}};
")

set(wyn_qrc_files "")
foreach(f ${wyn_resource_files})
  string(APPEND wyn_qrc_files "    <file alias=\"${f}\">${wyn_resource_set}/${f}</file>\n")
endforeach()
file(CONFIGURE OUTPUT ${wyn_generated}/sign.qrc CONTENT
"<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n${wyn_qrc_files}</qresource>\n</RCC>\n")
qt5_add_resources(wyn_sign_sources ${wyn_generated}/sign.qrc)
target_sources(wynagent PRIVATE ${wyn_sign_sources})
target_include_directories(wynagent PRIVATE ${wyn_generated})
message(STATUS "Built-in keys and manifests: ${wyn_resource_kind}")
