#include "runtime.hpp"

#include <algorithm>
#include <thread>

namespace korvel {

Runtime::Runtime(std::size_t threads) : pool_(threads) {}

Runtime::~Runtime() {
    pool_.join();
}

void Runtime::join() {
    pool_.join();
}

Runtime& shared_runtime() {
    // The download run holds a worker while it blocks, so keep enough
    // threads for the server to stay responsive.
    static Runtime* runtime =
        new Runtime(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
    return *runtime;
}

}  // namespace korvel
