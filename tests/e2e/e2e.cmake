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
  foreach(part rules open_url reveal frames menu links)
    add_test(NAME e2e.access.${part}
             COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/test_access.py
                     --binary $<TARGET_FILE:quillery> --ui ${CMAKE_SOURCE_DIR}/ui --only ${part})
    set_tests_properties(e2e.access.${part} PROPERTIES LABELS e2e TIMEOUT 120)
  endforeach()
endif()

# The page as a user works it, one test per part of a script; screenshots go to
# ui-shots/.
function(quillery_page_tests group script timeout)
  if(NOT TARGET quillery)
    return()
  endif()
  foreach(part ${ARGN})
    add_test(NAME e2e.${group}.${part}
             COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/${script}
                     --binary $<TARGET_FILE:quillery> --ui ${CMAKE_SOURCE_DIR}/ui
                     --shots ${CMAKE_BINARY_DIR}/ui-shots --only ${part})
    set_tests_properties(e2e.${group}.${part} PROPERTIES LABELS e2e TIMEOUT ${timeout})
  endforeach()
endfunction()

# Browsing, the view menu, a long list, an unreachable server.
quillery_page_tests(ui test_ui.py 240 browse view long failure keys redraw dragmove ports)
# The reader, and the sidebar and list by keyboard.
quillery_page_tests(reader test_reader.py 240 open pictures links save many late keyboard close)
# Compose, the time menu and the timers.
quillery_page_tests(compose test_compose.py 300 reply hostile editor twice enter schedule snooze timekeys scheduled layout covered copylost states
                    menufollows cutoff follow sendagain marks)
# These two watch for passes of the page's due timers, which come a minute apart.
if(TEST e2e.compose.schedule)
  set_tests_properties(e2e.compose.schedule e2e.compose.snooze PROPERTIES TIMEOUT 600)
endif()
# The message actions, the account form, Settings and the folder and password dialogs.
quillery_page_tests(dialogs test_dialogs.py 240 account actions settings folders password)
# Every dialog at three window sizes, light and dark.
quillery_page_tests(dialogs test_dialogs.py 480 fit)
# The sidebar's folder tree against Dovecot's \Noselect parents; 5,000 folders; names
# that draw nothing or hold a right-to-left override.
quillery_page_tests(sidebar test_sidebar.py 240 tree names many blank)
# Closing the window while a message is being sent.
quillery_page_tests(close test_close.py 300 compose refused scheduled)
