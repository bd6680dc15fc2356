#include "asset_handler.hpp"

#include <wx/datetime.h>
#include <wx/filesys.h>
#include <wx/mstream.h>

#include "lib/logging.hpp"

namespace korvel::shell {
namespace {

// wxMemoryInputStream only points at its bytes; this one owns them, so the
// decompressed file lives exactly as long as the web view needs it.
struct OwnedBytes {
    std::string bytes;
};

class OwnedMemoryStream final : private OwnedBytes, public wxMemoryInputStream {
  public:
    explicit OwnedMemoryStream(std::string bytes)
        : OwnedBytes{std::move(bytes)},
          wxMemoryInputStream(OwnedBytes::bytes.data(), OwnedBytes::bytes.size()) {}
};

}  // namespace

wxFSFile* AssetHandler::GetFile(const wxString& uri) {
    const std::string text = uri.utf8_string();
    auto asset = assets_.lookup(request_path_of(text));
    if (!asset) {
        logging::error("korvel_shell::assets", asset.error());
        return nullptr;
    }
    return new wxFSFile(new OwnedMemoryStream(std::move(asset->bytes)), uri,
                        wxString::FromUTF8(asset->content_type), wxEmptyString, wxDateTime::Now());
}

}  // namespace korvel::shell
