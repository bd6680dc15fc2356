target_link_libraries(test_${area} PRIVATE korvel_fixture_server CURL::libcurl)
# The program itself, for the tests of its command line.
target_compile_definitions(test_${area} PRIVATE
  KORVEL_FIXTURE_SERVER_PROGRAM="$<TARGET_FILE:korvel-fixture-server>")
add_dependencies(test_${area} korvel-fixture-server)
