#pragma once

namespace korvel {

// Builds and runs the application; returns only through a failed start-up.
int run();

}  // namespace korvel
