find_package(GTest REQUIRED)
include(GoogleTest)

# velkor_add_test(NAME SOURCES... [LIBS libs...]): one GoogleTest executable,
# each of its tests registered with CTest.
function(velkor_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/common)
  target_compile_definitions(${name} PRIVATE
    VELKOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELKOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELKOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
