# The installer page in Debian's chromium (playwright-core, node's test
# runner). scripts/setup.sh runs `npm ci` here; the tests serve frontend/
# themselves on 127.0.0.1.
find_program(KORVEL_NODE node REQUIRED)
add_test(NAME browser_page COMMAND ${KORVEL_NODE} --test WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
# Node runs the test files side by side, each with its own Chromium: the
# run takes the machine to itself.
set_tests_properties(browser_page PROPERTIES
  LABELS "browser"
  RUN_SERIAL TRUE
  TIMEOUT 900
  ENVIRONMENT "KORVEL_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/artifacts/browser")
