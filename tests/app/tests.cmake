# The bridge token against a real Secret Service, in a private D-Bus session with its own keyring.
if(TARGET test_app)
  add_test(NAME app.credentials_keyring
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with_keyring.sh $<TARGET_FILE:test_app>
                   --gtest_filter=KeyringCredentials.*)
  set_tests_properties(app.credentials_keyring PROPERTIES LABELS integration TIMEOUT 120)
endif()

# The connection test runs the compiled fixture program under the real sandbox.
if(TARGET test_app AND TARGET vorlanthe_command_fixture)
  add_dependencies(test_app vorlanthe_command_fixture vorlanthe-command-helper)
  target_compile_definitions(test_app PRIVATE VORLANTHE_COMMAND_FIXTURE="$<TARGET_FILE:vorlanthe_command_fixture>")
endif()
