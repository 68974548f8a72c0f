# The compiled program the command tests run inside the sandbox, and where the tests copy it:
# a folder under the build tree, or under ~/.cache when the build tree lies in a temporary folder
# (the command policy refuses programs there).
add_executable(vorlanthe_command_fixture ${PROJECT_SOURCE_DIR}/tests/support/command_fixture/main.cpp)
target_compile_options(vorlanthe_command_fixture PRIVATE -fno-sanitize=all)
target_link_options(vorlanthe_command_fixture PRIVATE -fno-sanitize=all)
if(TARGET test_execution)
  add_dependencies(test_execution vorlanthe_command_fixture vorlanthe-command-helper)
  target_compile_definitions(test_execution PRIVATE
    VORLANTHE_COMMAND_FIXTURE="$<TARGET_FILE:vorlanthe_command_fixture>"
    VORLANTHE_COMMAND_HELPER="$<TARGET_FILE:vorlanthe-command-helper>"
    VORLANTHE_TEST_ROOTS="${PROJECT_BINARY_DIR}/test-roots")
endif()
set(long_suites SandboxRace)
