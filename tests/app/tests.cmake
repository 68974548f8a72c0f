# The bridge token against a real Secret Service, in a private D-Bus session with its own keyring.
if(TARGET test_app)
  add_test(NAME app.credentials_keyring
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with_keyring.sh $<TARGET_FILE:test_app>
                   --gtest_filter=KeyringCredentials.*)
  set_tests_properties(app.credentials_keyring PROPERTIES LABELS integration TIMEOUT 120)
endif()
