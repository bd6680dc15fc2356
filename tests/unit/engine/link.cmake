target_link_libraries(test_${area} PRIVATE korvel_engine korvel_fixture_server)
