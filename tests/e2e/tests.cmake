# Real-window tests: the installer under a private Xvfb. Label "display".

korvel_embed_folder(korvel_probe_assets ${CMAKE_CURRENT_LIST_DIR}/probe_page frontend_assets)
add_executable(korvel-e2e-probe ${CMAKE_CURRENT_LIST_DIR}/probe_main.cpp)
target_link_libraries(korvel-e2e-probe PRIVATE korvel_probe_assets korvel_app_base)

add_library(korvel_e2e_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
target_include_directories(korvel_e2e_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(korvel_e2e_harness PRIVATE
  KORVEL_E2E_INSTALLER="$<TARGET_FILE:korvel-installer>"
  KORVEL_E2E_X11_CLOSE="$<TARGET_FILE:korvel-x11-close>"
  KORVEL_E2E_BUNDLE_IDENTIFIER="${KORVEL_BUNDLE_IDENTIFIER}")
target_link_libraries(korvel_e2e_harness PUBLIC korvel_test_support)
add_dependencies(korvel_e2e_harness korvel-installer korvel-x11-close korvel-e2e-probe)

add_executable(test_e2e_shell ${CMAKE_CURRENT_LIST_DIR}/shell_e2e_test.cpp)
target_compile_definitions(test_e2e_shell PRIVATE KORVEL_E2E_PROBE="$<TARGET_FILE:korvel-e2e-probe>")
target_link_libraries(test_e2e_shell PRIVATE korvel_e2e_harness GTest::gtest_main)
# One WebKit at a time: the machine is small and the tests share nothing.
gtest_discover_tests(test_e2e_shell DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS "display;e2e" RUN_SERIAL TRUE TIMEOUT 300
  ENVIRONMENT "KORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};KORVEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
