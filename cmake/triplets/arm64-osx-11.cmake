# Apple silicon slice of the installer: every dependency built static for
# macOS 11.0, the first system that runs on Apple silicon.
set(VCPKG_TARGET_ARCHITECTURE arm64)
set(VCPKG_CRT_LINKAGE dynamic)
set(VCPKG_LIBRARY_LINKAGE static)
set(VCPKG_CMAKE_SYSTEM_NAME Darwin)
set(VCPKG_OSX_ARCHITECTURES arm64)
set(VCPKG_OSX_DEPLOYMENT_TARGET 11.0)
# Only the release preset consumes these; skipping debug halves the build.
set(VCPKG_BUILD_TYPE release)

# wxWebView, whose macOS backend is the system's WKWebView. The port's own
# `webview` feature cannot be used: at the pinned baseline it pulls in
# Microsoft's WebView2 on every platform, and that port supports only Windows.
# vcpkg appends these options after the port's, so this ON wins over the
# wxUSE_WEBVIEW=OFF the port derives from the missing feature.
if(PORT STREQUAL "wxwidgets")
  list(APPEND VCPKG_CMAKE_CONFIGURE_OPTIONS -DwxUSE_WEBVIEW=ON)
endif()
