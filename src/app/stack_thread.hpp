// Internal to src/app: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_APP
#error "app/stack_thread.hpp is internal to src/app"
#endif

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "lib/result.hpp"

namespace korvel::app {

// The application context is built on a thread of its own with a deep stack.
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails, without running `work`, when such a thread cannot be created.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

// What `build` returns, with anything it throws turned into a failure that
// carries the exception's text. Work on that thread must not throw: an
// exception leaving it ends the process with abort() instead of the exit
// status start-up gives a context that could not be built.
template <class T>
Result<T> catching(const std::function<Result<T>()>& build) {
    try {
        return build();
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    } catch (...) {
        return fail(std::string("unknown exception"));
    }
}

}  // namespace korvel::app
