target_link_libraries(test_${area} PRIVATE korvel_shell_core korvel_frontend_assets PkgConfig::BROTLI)
