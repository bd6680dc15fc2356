target_link_libraries(test_${area} PRIVATE korvel_fixture_server)
