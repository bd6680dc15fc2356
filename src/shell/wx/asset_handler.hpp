// Internal to src/shell/wx: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SHELL_WX
#error "shell/wx/asset_handler.hpp is internal to src/shell/wx"
#endif

#include <wx/webview.h>

#include "shell/core/asset_table.hpp"

namespace korvel::shell {

// The scheme the page is served under: korvel://localhost/index.html.
inline constexpr const char* kAssetScheme = "korvel";
inline constexpr const char* kAssetOrigin = "korvel://localhost";

// Serves the web view's requests from the compiled-in asset table.
class AssetHandler final : public wxWebViewHandler {
  public:
    explicit AssetHandler(AssetTable assets) : wxWebViewHandler(kAssetScheme), assets_(assets) {}
    wxFSFile* GetFile(const wxString& uri) override;

  private:
    AssetTable assets_;
};

}  // namespace korvel::shell
