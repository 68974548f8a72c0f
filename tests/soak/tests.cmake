# Each suite runs as one test with the long suites' time limit; the kill suite starts the bridge
# as a process of its own.
list(APPEND long_suites WorkerFaultSoak KillAtEveryStep)
if(TARGET test_soak)
  add_executable(bridge_process ${PROJECT_SOURCE_DIR}/tests/support/bridge_process/main.cpp)
  target_link_libraries(bridge_process PRIVATE vorlanthe_core)
  add_dependencies(test_soak bridge_process)
  target_compile_definitions(test_soak PRIVATE VORLANTHE_BRIDGE_PROCESS="$<TARGET_FILE:bridge_process>")
endif()
