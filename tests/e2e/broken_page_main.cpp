// The installer with a damaged page table in place of the real one, so that
// building the application context fails the way a build whose embedded
// page went wrong would. The shipped installer builds its context from
// compiled-in tables only; nothing from outside the program can break it.
//
//   korvel-e2e-broken-page no-index    the table holds no /index.html
//   korvel-e2e-broken-page oversized   its /index.html claims more bytes than
//                                      any allocation can hold, so unpacking
//                                      it throws on the start-up thread
#include <cstddef>
#include <span>
#include <string_view>

#include "app/run.hpp"
#include "shell/core/asset_table.hpp"

namespace {

const unsigned char kNoBytes[1] = {0};
korvel::shell::AssetEntry g_table[1] = {{"/other.html", kNoBytes, 0, 0}};

}  // namespace

namespace korvel::shell {

std::span<const AssetEntry> frontend_assets() {
    return g_table;
}

}  // namespace korvel::shell

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "oversized") {
        g_table[0] = {"/index.html", kNoBytes, 1, std::size_t{1} << 60};
    }
    return korvel::run();
}
