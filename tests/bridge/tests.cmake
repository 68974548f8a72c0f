# The send barrier's round trips wait for many real flushes one after another: a long suite.
list(APPEND long_suites SendBarrier)
# run_command's dispatch tests run the compiled fixture program under the real sandbox, with the
# helper found beside the test binary as the application finds it beside its own.
if(TARGET test_bridge AND TARGET vorlanthe_command_fixture)
  add_dependencies(test_bridge vorlanthe_command_fixture vorlanthe-command-helper)
  target_compile_definitions(test_bridge PRIVATE VORLANTHE_COMMAND_FIXTURE="$<TARGET_FILE:vorlanthe_command_fixture>")
endif()
