# The shell core's context refers to the page's table, which programs link themselves.
target_link_libraries(test_${area} PRIVATE korvel_app_core korvel_frontend_assets)
