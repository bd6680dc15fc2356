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
