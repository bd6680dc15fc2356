/*
 * Lets any thread hand work to the event loop: an atomic pointer holds the wx handler that queues
 * it, and a recorded thread id tells callers whether they are already on the main thread.
 */
#include "main_thread.hpp"

#include <wx/app.h>

#include <atomic>
#include <thread>

namespace korvel::shell {
namespace {
std::atomic<wxEvtHandler*> g_main_handler{nullptr};
// Not atomic, so mark_main_thread must run before other threads start asking on_main_thread.
std::thread::id g_main_thread;
}  // namespace

void mark_main_thread() {
    g_main_thread = std::this_thread::get_id();
}

void set_main_handler(wxEvtHandler* handler) {
    g_main_handler.store(handler);
}

bool post_to_main(std::function<void()> work) {
    wxEvtHandler* handler = g_main_handler.load();
    if (handler == nullptr) {
        return false;
    }
    handler->CallAfter(std::move(work));
    return true;
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

}  // namespace korvel::shell
