# The command helper runs inside the sandbox as its first program; the runner finds it next to the
# application binary. It is built without the sanitizers: their runtimes would sit between the
# sandbox and the command, and it must stay a plain, small program.
add_executable(vorlanthe-command-helper ${PROJECT_SOURCE_DIR}/src/execution/helper/main.cpp)
target_include_directories(vorlanthe-command-helper PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(vorlanthe-command-helper PRIVATE -fno-sanitize=all)
target_link_options(vorlanthe-command-helper PRIVATE -fno-sanitize=all)
set_target_properties(vorlanthe-command-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# Whatever links the runner needs the helper built beside it.
add_dependencies(vorlanthe_execution vorlanthe-command-helper)
