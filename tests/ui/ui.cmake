# The page's pure helpers under Node's own test runner (Debian's nodejs).
find_program(QUILLERY_NODE NAMES node nodejs)
if(QUILLERY_NODE)
  add_test(NAME ui.helpers COMMAND ${QUILLERY_NODE} --test ${CMAKE_SOURCE_DIR}/tests/ui/)
  set_tests_properties(ui.helpers PROPERTIES LABELS unit TIMEOUT 60)
else()
  message(WARNING "node not found: the page's helper tests are not registered (scripts/setup installs nodejs)")
endif()
