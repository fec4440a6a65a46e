# The shell's own tests: its window-free parts as a GoogleTest program, and the page
# in the real window through WebKitWebDriver (needs DISPLAY: scripts/test runs Xvfb).
if(TARGET quillery)
  add_executable(unit_shell_test ${CMAKE_SOURCE_DIR}/tests/e2e/shell_test.cpp)
  target_compile_options(unit_shell_test PRIVATE ${QUILLERY_TEST_OPTIONS})
  target_compile_definitions(unit_shell_test PRIVATE QUILLERY_UI_DIR="${CMAKE_SOURCE_DIR}/ui")
  target_link_libraries(unit_shell_test PRIVATE quillery_shell quillery_test_main quillery_test_support)
  gtest_discover_tests(unit_shell_test TEST_PREFIX "unit." PROPERTIES LABELS unit TIMEOUT 60
                       DISCOVERY_TIMEOUT 60)

  add_executable(unit_access_rules_test ${CMAKE_SOURCE_DIR}/tests/e2e/access_rules_test.cpp)
  target_compile_options(unit_access_rules_test PRIVATE ${QUILLERY_TEST_OPTIONS})
  target_link_libraries(unit_access_rules_test PRIVATE quillery_shell quillery_test_main quillery_test_support)
  gtest_discover_tests(unit_access_rules_test TEST_PREFIX "unit." PROPERTIES LABELS unit TIMEOUT 60
                       DISCOVERY_TIMEOUT 60)

  # Debian's python3 (it has python3-selenium), not whatever python3 is on PATH.
  foreach(part no_display window page automation_off)
    add_test(NAME e2e.${part}
             COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/test_page.py
                     --binary $<TARGET_FILE:quillery> --ui ${CMAKE_SOURCE_DIR}/ui --only ${part})
    set_tests_properties(e2e.${part} PROPERTIES LABELS e2e TIMEOUT 90)
  endforeach()

  # The access rules of the plugin commands and the opener (nothing real opens).
  foreach(part rules open_url reveal frames menu)
    add_test(NAME e2e.access.${part}
             COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/test_access.py
                     --binary $<TARGET_FILE:quillery> --ui ${CMAKE_SOURCE_DIR}/ui --only ${part})
    set_tests_properties(e2e.access.${part} PROPERTIES LABELS e2e TIMEOUT 120)
  endforeach()
endif()

# The page as a user works it (tests/e2e/test_ui.py); screenshots go to ui-shots/.
if(TARGET quillery)
  foreach(part browse view failure)
    add_test(NAME e2e.ui.${part}
             COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/test_ui.py
                     --binary $<TARGET_FILE:quillery> --ui ${CMAKE_SOURCE_DIR}/ui
                     --shots ${CMAKE_BINARY_DIR}/ui-shots --only ${part})
    set_tests_properties(e2e.ui.${part} PROPERTIES LABELS e2e TIMEOUT 240)
  endforeach()
endif()

# The reader, and the sidebar and list by keyboard (tests/e2e/test_reader.py).
if(TARGET quillery)
  foreach(part open pictures links save late keyboard)
    add_test(NAME e2e.reader.${part}
             COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/test_reader.py
                     --binary $<TARGET_FILE:quillery> --ui ${CMAKE_SOURCE_DIR}/ui
                     --shots ${CMAKE_BINARY_DIR}/ui-shots --only ${part})
    set_tests_properties(e2e.reader.${part} PROPERTIES LABELS e2e TIMEOUT 240)
  endforeach()
endif()

# Compose, the time menu and the timers (tests/e2e/test_compose.py); screenshots go to ui-shots/.
if(TARGET quillery)
  foreach(part reply hostile editor twice schedule snooze scheduled)
    add_test(NAME e2e.compose.${part}
             COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/test_compose.py
                     --binary $<TARGET_FILE:quillery> --ui ${CMAKE_SOURCE_DIR}/ui
                     --shots ${CMAKE_BINARY_DIR}/ui-shots --only ${part})
    set_tests_properties(e2e.compose.${part} PROPERTIES LABELS e2e TIMEOUT 300)
  endforeach()
endif()

# The message actions, the account form, Settings and the folder and password
# dialogs (tests/e2e/test_dialogs.py); screenshots go to ui-shots/.
if(TARGET quillery)
  foreach(part account actions settings folders password)
    add_test(NAME e2e.dialogs.${part}
             COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/test_dialogs.py
                     --binary $<TARGET_FILE:quillery> --ui ${CMAKE_SOURCE_DIR}/ui
                     --shots ${CMAKE_BINARY_DIR}/ui-shots --only ${part})
    set_tests_properties(e2e.dialogs.${part} PROPERTIES LABELS e2e TIMEOUT 240)
  endforeach()
endif()
