# The real window under Xvfb, driven through WebKitWebDriver (test builds allow automation only
# with VORLANTHE_WEBDRIVER), and the start-up failure without a display.
if(VORLANTHE_WEBDRIVER)
  add_test(NAME e2e_window
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_window_e2e.sh $<TARGET_FILE:vorlanthe> ${CMAKE_BINARY_DIR}/e2e)
  set_tests_properties(e2e_window PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
add_test(NAME e2e_no_display COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_no_display.sh $<TARGET_FILE:vorlanthe>)
set_tests_properties(e2e_no_display PROPERTIES LABELS e2e TIMEOUT 120)
