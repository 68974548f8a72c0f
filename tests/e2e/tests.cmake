# The real window under Xvfb, driven through WebKitWebDriver (test builds allow automation only
# with VORLANTHE_WEBDRIVER), and the start-up failure without a display. The window tests share
# one lock: each starts its own X display, and `xvfb-run -a` can race for the same number.
if(VORLANTHE_WEBDRIVER)
  add_test(NAME e2e_window
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh window_e2e.py $<TARGET_FILE:vorlanthe> ${CMAKE_BINARY_DIR}/e2e)
  set_tests_properties(e2e_window PROPERTIES LABELS e2e TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK e2e_display)
  # Approvals answered in the real window reach the action waiting for them.
  add_test(NAME e2e_approvals
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh approvals_e2e.py $<TARGET_FILE:vorlanthe> ${CMAKE_BINARY_DIR}/e2e)
  set_tests_properties(e2e_approvals PROPERTIES LABELS e2e TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK e2e_display)
  # A file change undone by a click on its Undo button in the real window, through rollback_change.
  add_test(NAME e2e_history
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh history_e2e.py $<TARGET_FILE:vorlanthe> ${CMAKE_BINARY_DIR}/e2e)
  set_tests_properties(e2e_history PROPERTIES LABELS e2e TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK e2e_display)
  # A start whose data folder is a file still shows the window, with the stores' failure.
  add_test(NAME e2e_startup_store_failure
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh startup_e2e.py $<TARGET_FILE:vorlanthe> ${CMAKE_BINARY_DIR}/e2e)
  set_tests_properties(e2e_startup_store_failure PROPERTIES LABELS e2e TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK e2e_display)
  # A crash of the app is reported by its sanitizer and fails the window test that saw it. The
  # crash comes from a preloaded test library (built without sanitizers, as WebKit's processes
  # load it too), never from the app itself.
  if(VORLANTHE_SANITIZE)
    add_library(e2e_stack_overflow MODULE ${PROJECT_SOURCE_DIR}/tests/e2e/stack_overflow_preload.cpp)
    target_compile_options(e2e_stack_overflow PRIVATE -fno-sanitize=all)
    target_link_options(e2e_stack_overflow PRIVATE -fno-sanitize=all)
    pkg_check_modules(E2E_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
    target_link_libraries(e2e_stack_overflow PRIVATE PkgConfig::E2E_GLIB)
    add_test(NAME e2e_sanitizer_report
             COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh sanitizer_e2e.py $<TARGET_FILE:vorlanthe>
                     ${CMAKE_BINARY_DIR}/e2e $<TARGET_FILE:e2e_stack_overflow>)
    set_tests_properties(e2e_sanitizer_report PROPERTIES LABELS e2e TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK e2e_display)
  endif()
  # The page as WebKitGTK draws it: whole-page shots in both themes at three widths, kept in e2e/page-look.
  add_test(NAME e2e_page_look
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh page_look_e2e.py $<TARGET_FILE:vorlanthe>
                   ${CMAKE_BINARY_DIR}/e2e ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(e2e_page_look PROPERTIES LABELS e2e TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK e2e_display)
  # GitHub sign-in against the Worker double in its own process, the token kept in a private keyring.
  if(TARGET worker_double)
    add_test(NAME e2e_signin
             COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh --keyring signin_e2e.py $<TARGET_FILE:vorlanthe>
                     ${CMAKE_BINARY_DIR}/e2e $<TARGET_FILE:worker_double>)
    set_tests_properties(e2e_signin PROPERTIES LABELS e2e TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK e2e_display)
    # Connect through the window: operations dispatched by the double, an approval answered in the
    # page, a dropped socket recovered, Disconnect.
    add_test(NAME e2e_connect
             COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh --keyring connect_e2e.py $<TARGET_FILE:vorlanthe>
                     ${CMAKE_BINARY_DIR}/e2e $<TARGET_FILE:worker_double>)
    set_tests_properties(e2e_connect PROPERTIES LABELS e2e TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK e2e_display)
    # An approval card left unanswered, with nothing driving the page, until its 60 s are up.
    add_test(NAME e2e_approval_timeout
             COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh --keyring approval_timeout_e2e.py
                     $<TARGET_FILE:vorlanthe> ${CMAKE_BINARY_DIR}/e2e $<TARGET_FILE:worker_double>)
    set_tests_properties(e2e_approval_timeout PROPERTIES LABELS e2e TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK e2e_display)
  endif()
endif()
add_test(NAME e2e_no_display COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_no_display.sh $<TARGET_FILE:vorlanthe>)
set_tests_properties(e2e_no_display PROPERTIES LABELS e2e TIMEOUT 600)
