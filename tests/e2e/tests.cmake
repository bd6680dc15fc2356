# Real-window tests: the installer under a private Xvfb. Label "display".

korvel_embed_folder(korvel_probe_assets ${CMAKE_CURRENT_LIST_DIR}/probe_page frontend_assets)
add_executable(korvel-e2e-probe ${CMAKE_CURRENT_LIST_DIR}/probe_main.cpp)
target_link_libraries(korvel-e2e-probe PRIVATE korvel_probe_assets korvel_app_base)

# The installer with a damaged page table: its context cannot be built.
add_executable(korvel-e2e-broken-page ${CMAKE_CURRENT_LIST_DIR}/broken_page_main.cpp)
target_link_libraries(korvel-e2e-broken-page PRIVATE korvel_app_base)

add_library(korvel_e2e_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
target_include_directories(korvel_e2e_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(korvel_e2e_harness PRIVATE
  KORVEL_E2E_INSTALLER="$<TARGET_FILE:korvel-installer>"
  KORVEL_E2E_X11_CLOSE="$<TARGET_FILE:korvel-x11-close>"
  KORVEL_E2E_BUNDLE_IDENTIFIER="${KORVEL_BUNDLE_IDENTIFIER}"
  KORVEL_E2E_PACKAGE_SERVER_URL="${KORVEL_PACKAGE_SERVER_URL}")
target_link_libraries(korvel_e2e_harness PUBLIC korvel_test_support)
add_dependencies(korvel_e2e_harness korvel-installer korvel-x11-close korvel-e2e-probe)

add_executable(test_e2e_shell ${CMAKE_CURRENT_LIST_DIR}/shell_e2e_test.cpp)
target_compile_definitions(test_e2e_shell PRIVATE KORVEL_E2E_PROBE="$<TARGET_FILE:korvel-e2e-probe>")
target_link_libraries(test_e2e_shell PRIVATE korvel_e2e_harness korvel_fixture_server GTest::gtest_main)
gtest_discover_tests(test_e2e_shell DISCOVERY_TIMEOUT 60 TEST_LIST korvel_e2e_shell_tests)

# Start-up that stops before the window: no display, no port.
add_executable(test_e2e_start ${CMAKE_CURRENT_LIST_DIR}/start_e2e_test.cpp)
target_compile_definitions(test_e2e_start PRIVATE
  KORVEL_E2E_BROKEN_PAGE="$<TARGET_FILE:korvel-e2e-broken-page>")
target_link_libraries(test_e2e_start PRIVATE korvel_e2e_harness GTest::gtest_main)
add_dependencies(test_e2e_start korvel-e2e-broken-page)
gtest_discover_tests(test_e2e_start DISCOVERY_TIMEOUT 60 TEST_LIST korvel_e2e_start_tests)

# The whole run against the demo package server, which must sit on the
# installer's compiled-in package-server port.
add_executable(test_e2e_install
  ${CMAKE_CURRENT_LIST_DIR}/install_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_screenshots_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/demo_run_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/running_app_e2e_test.cpp)
target_compile_definitions(test_e2e_install PRIVATE
  KORVEL_E2E_FIXTURE_SERVER="$<TARGET_FILE:korvel-fixture-server>")
target_link_libraries(test_e2e_install PRIVATE korvel_e2e_harness korvel_fixture_server GTest::gtest_main)
korvel_unity_test(test_e2e_install)
add_dependencies(test_e2e_install korvel-fixture-server korvel-x11-close)
gtest_discover_tests(test_e2e_install DISCOVERY_TIMEOUT 60 TEST_LIST korvel_e2e_install_tests)

# Test properties are set here, after discovery, rather than through
# gtest_discover_tests(PROPERTIES): that hands them on as a flat list, which
# splits list values (two labels, two environment variables) and shifts every
# property after them. One WebKit at a time: the install tests and the
# bridge probe share the package-server port, and every installer takes one
# of the channel ports the port-selection cases need free. The shell tests
# and the screenshots also have nothing else beside them, so that the
# pictures never wait on a busy core. The other install tests may run beside
# a unit test or the macOS compile check: most of their time is spent
# waiting in real time (an outage, a frozen installer, the minute a run
# gives the network at its start), and none of them depends on the pace of
# the machine.
set(_korvel_e2e_properties ${CMAKE_CURRENT_BINARY_DIR}/korvel_e2e_properties.cmake)
file(WRITE ${_korvel_e2e_properties} "
set(_env \"KORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};KORVEL_BINARY_DIR=${CMAKE_BINARY_DIR}\")
if(korvel_e2e_shell_tests)
  set_tests_properties(\${korvel_e2e_shell_tests} PROPERTIES
    LABELS \"display;e2e\" RUN_SERIAL TRUE RESOURCE_LOCK \"korvel_package_server_port;korvel_channel_ports\"
    TIMEOUT 300
    ENVIRONMENT \"\${_env}\")
endif()
if(korvel_e2e_start_tests)
  set_tests_properties(\${korvel_e2e_start_tests} PROPERTIES
    LABELS e2e TIMEOUT 120 ENVIRONMENT \"\${_env}\")
endif()
if(korvel_e2e_install_tests)
  set_tests_properties(\${korvel_e2e_install_tests} PROPERTIES
    LABELS \"display;e2e\" RESOURCE_LOCK \"korvel_package_server_port;korvel_channel_ports\"
    TIMEOUT 300
    ENVIRONMENT \"\${_env}\")
  set(_korvel_screenshot_tests)
  foreach(_test IN LISTS korvel_e2e_install_tests)
    if(_test MATCHES \"WindowScreenshot\\\\.\")
      list(APPEND _korvel_screenshot_tests \${_test})
    endif()
  endforeach()
  if(_korvel_screenshot_tests)
    set_tests_properties(\${_korvel_screenshot_tests} PROPERTIES RUN_SERIAL TRUE)
  else()
    message(WARNING \"no screenshot test among the install tests: renamed suite?\")
  endif()
endif()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_korvel_e2e_properties})
