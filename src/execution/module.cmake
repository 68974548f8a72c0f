# The command helper runs inside the sandbox as its first program; the runner finds it next to the
# application binary. Every command starts it, so its start is kept to the kernel's own work: it
# is built without a C library or the sanitizers' runtimes (its system calls are made directly,
# its entry point and relocation are its own), linked statically as a position-independent
# executable so its addresses still move. Loading the C and C++ runtimes dynamically was a third
# of a sandboxed start, and setting up even a static C library most of what remained.
add_executable(vorlanthe-command-helper ${PROJECT_SOURCE_DIR}/src/execution/helper/main.cpp
                                        ${PROJECT_SOURCE_DIR}/src/execution/helper/freestanding.cpp)
target_include_directories(vorlanthe-command-helper PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
# Nothing the compiler adds may need what is not there: a stack guard (no thread storage), a
# library call for a loop (the helper's own memset would call itself), a jump into a function in
# place of a call (the vforked child shares the helper's stack and must never unwind into it).
target_compile_options(vorlanthe-command-helper PRIVATE -fno-sanitize=all -fPIE -ffreestanding -fno-exceptions
                       -fno-rtti -fno-stack-protector -fno-tree-loop-distribute-patterns -fno-optimize-sibling-calls)
target_link_options(vorlanthe-command-helper PRIVATE -fno-sanitize=all -static-pie -nostdlib)
target_link_libraries(vorlanthe-command-helper PRIVATE gcc)
set_target_properties(vorlanthe-command-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# The C library's texts for the error numbers, which the helper cannot ask for, made at build time.
add_executable(vorlanthe-helper-error-texts ${PROJECT_SOURCE_DIR}/src/execution/helper/error_texts_gen.cpp)
set(vorlanthe_helper_error_texts ${PROJECT_BINARY_DIR}/generated/execution/helper/error_texts.hpp)
add_custom_command(OUTPUT ${vorlanthe_helper_error_texts}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/execution/helper
                   COMMAND vorlanthe-helper-error-texts > ${vorlanthe_helper_error_texts}
                   DEPENDS vorlanthe-helper-error-texts
                   COMMENT "The command helper's error texts")
target_sources(vorlanthe-command-helper PRIVATE ${vorlanthe_helper_error_texts})

# Whatever links the runner needs the helper built beside it.
add_dependencies(vorlanthe_execution vorlanthe-command-helper)
