/*
 * Writes one line to standard error and returns 1 at once.
 */
#include "lib/app/run.hpp"

#include <cstdio>

namespace korvel {

int run() {
    std::fprintf(stderr, "KorvelInstaller: the window is not built yet\n");
    return 1;
}

}  // namespace korvel
