#include "lib/app/run.hpp"

int main() {
    return korvel::run();
}
