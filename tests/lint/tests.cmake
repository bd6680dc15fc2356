# bash -n and shellcheck over every shell script of the repository,
# including the macOS build and packaging scripts that cannot run here.
find_program(KORVEL_SHELLCHECK shellcheck REQUIRED)
add_test(NAME shell_scripts COMMAND ${CMAKE_CURRENT_LIST_DIR}/shell_scripts.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(shell_scripts PROPERTIES LABELS "lint" TIMEOUT 300)

# The C++ sources as clang-format writes them, so formatting cannot drift.
find_program(KORVEL_CLANG_FORMAT clang-format REQUIRED)
add_test(NAME format COMMAND ${CMAKE_CURRENT_LIST_DIR}/format.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(format PROPERTIES LABELS "lint" TIMEOUT 300)

# Includes point down the floors only (lib, then engine/server/shell, then app).
add_test(NAME include_floors COMMAND ${CMAKE_CURRENT_LIST_DIR}/include_floors.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(include_floors PROPERTIES LABELS "lint" TIMEOUT 60)

# The vcpkg plan check (tools/macos, run by hand against a vcpkg clone): its
# platform expressions and its walk of ports and features, on fixtures.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME vcpkg_plan COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/vcpkg_plan_test.py)
set_tests_properties(vcpkg_plan PROPERTIES LABELS "lint" TIMEOUT 60)

# The bundle's Info.plist as CMake fills it on a Mac: well-formed, every key
# the bundle needs, the executable's name, the Intel slice's minimum system.
add_test(NAME info_plist COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/info_plist.py ${CMAKE_SOURCE_DIR})
add_test(NAME info_plist_faults COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/info_plist_test.py)
set_tests_properties(info_plist info_plist_faults PROPERTIES LABELS "lint" TIMEOUT 60)

# Every script the window runs parses as ECMAScript 2017, all that macOS
# 10.13's web view knows (acorn from npm; scripts/setup.sh runs `npm ci` in
# the check's folder).
find_program(KORVEL_NODE node REQUIRED)
add_test(NAME es2017_scripts
         COMMAND ${KORVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/es2017/es2017_check.js ${CMAKE_SOURCE_DIR})
set_tests_properties(es2017_scripts PROPERTIES LABELS "lint" TIMEOUT 120)
# The check on a small tree: the late syntax named by file, line and column,
# and the chunk the page's module imports taken for the module it is.
add_test(NAME es2017_scripts_fixture
         COMMAND ${KORVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/es2017/es2017_check.js
                 ${CMAKE_CURRENT_LIST_DIR}/es2017/fixture)
set_tests_properties(es2017_scripts_fixture PROPERTIES
  LABELS "lint" TIMEOUT 120
  PASS_REGULAR_EXPRESSION "src/shell/page_scripts/late\\.js:3:25: "
  FAIL_REGULAR_EXPRESSION "chunk\\.js:|entry\\.js:|plain\\.js:")
