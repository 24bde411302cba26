# wyn_library(name folder [RECURSE] [EXCLUDE file...]): a static library of every C and C++
# source in the folder (with RECURSE, in its subfolders too).
function(wyn_library name folder)
  cmake_parse_arguments(ARG "RECURSE" "" "EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  endif()
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${folder}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    # Nothing written yet: an empty library keeps the dependants linking.
    file(WRITE ${CMAKE_BINARY_DIR}/empty_${name}.cpp "// empty\n")
    add_library(${name} STATIC ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
  endif()
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
endfunction()

# wyn_test(name folder LIBS lib...): one GoogleTest executable of every source in
# the folder and its subfolders, registered with CTest test by test.
function(wyn_test name folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    WYN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" WYN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    WYN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${folder}/data")
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
endfunction()
