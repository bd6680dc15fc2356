/*
 * Runs a function on a POSIX thread with a chosen stack size and reports the error codes as
 * failures.
 */
#include "app/stack_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace korvel::app {
namespace {

void* trampoline(void* arg) {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        return fail(std::strerror(rc));
    }
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0) {
        // The thread gets a pointer to this call's own parameter, which stays valid only because
        // pthread_join below waits before returning.
        rc = pthread_create(&thread, &attr, trampoline, &work);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return fail(std::strerror(rc));
    }
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace korvel::app
