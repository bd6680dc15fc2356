/*
 * Hands control to korvel::run() and returns its result as exit status.
 */
#include "app/run.hpp"

int main() {
    return korvel::run();
}
