# Unit tests of the shell's parts that need no display: the generated context and its generator,
# the access table, the opener scope, the page bridge's message format, the NVIDIA guard.
file(GLOB vorlanthe_shell_test_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/shell/*.cpp)
add_executable(test_shell ${vorlanthe_shell_test_srcs})
target_link_libraries(test_shell PRIVATE vorlanthe_shell vorlanthe_context vorlanthe_test_support
                      PkgConfig::BROTLI nlohmann_json::nlohmann_json GTest::gtest_main)
add_dependencies(test_shell vorlanthe_gen_context)
target_compile_definitions(test_shell PRIVATE
  VORLANTHE_PAGE_SNAPSHOT="${VORLANTHE_PAGE_SNAPSHOT}"
  VORLANTHE_DESKTOP_DIR="${PROJECT_SOURCE_DIR}/desktop"
  VORLANTHE_GEN_CONTEXT="$<TARGET_FILE:vorlanthe_gen_context>")
gtest_discover_tests(test_shell DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120)

# `cmake --install` of this build into a throw-away prefix: binary, desktop entry and icons.
add_test(NAME install_desktop_entry
         COMMAND ${PROJECT_SOURCE_DIR}/tests/shell/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(install_desktop_entry PROPERTIES LABELS integration TIMEOUT 300 SKIP_RETURN_CODE 77)
