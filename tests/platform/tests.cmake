# The Secret Service tests run again inside a private D-Bus session with its own gnome-keyring.
if(TARGET test_platform)
  add_test(NAME platform.secret_service_keyring
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with_keyring.sh $<TARGET_FILE:test_platform>
                   --gtest_filter=SystemSecretStore.*)
  set_tests_properties(platform.secret_service_keyring PROPERTIES LABELS integration TIMEOUT 120)
endif()
