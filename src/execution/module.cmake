# The command helper runs inside the sandbox as its first program; the runner finds it next to the
# application binary. It is built without the sanitizers: their runtimes would sit between the
# sandbox and the command, and it must stay a plain, small program. It is linked statically (as a
# position-independent executable, so its addresses still move): every command starts it, and the
# dynamic loader's search and relocation of the C and C++ runtimes was a third of a sandboxed start.
add_executable(vorlanthe-command-helper ${PROJECT_SOURCE_DIR}/src/execution/helper/main.cpp)
target_include_directories(vorlanthe-command-helper PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(vorlanthe-command-helper PRIVATE -fno-sanitize=all -fPIE)
target_link_options(vorlanthe-command-helper PRIVATE -fno-sanitize=all -static-pie)
set_target_properties(vorlanthe-command-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# Whatever links the runner needs the helper built beside it.
add_dependencies(vorlanthe_execution vorlanthe-command-helper)
