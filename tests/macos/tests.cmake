# Every unit compiled for both macOS slices with clang-16 and the macOS
# headers of the npm package in this folder (scripts/setup.sh runs `npm ci`
# here); the wx layer against wxWidgets' Cocoa port headers, which
# scripts/setup.sh puts into build/wx-osx. Reads this build's
# compile_commands.json for each unit's defines and project include folders.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(KORVEL_CLANG_16 clang-16 REQUIRED)
add_test(NAME macos_compile
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/compile_check.py
                 --source-dir ${CMAKE_SOURCE_DIR} --build-dir ${CMAKE_BINARY_DIR}
                 --clang ${KORVEL_CLANG_16})
# About 120 syntax-only compiles (each unit for two targets) of Boost- and
# wx-heavy units: half an hour on a loaded two-core machine, so the guard is
# twice that. The check runs one compile per core; it may still run beside
# another test, as most of the long real-window tests spend their time
# waiting.
set_tests_properties(macos_compile PROPERTIES LABELS "macos" TIMEOUT 3600)
