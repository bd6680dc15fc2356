#pragma once

// The page's side of one window, as far as it needs no display: a call from
// the page is read, checked against the window's grant, handed to a built-in
// command group or to the program's dispatcher, and answered; named events
// reach the page only when it listens to them. The window supplies the
// transport to its web view and the command groups that do need a display.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "lib/event_sink.hpp"
#include "lib/result.hpp"
#include "shell/core/bridge_protocol.hpp"
#include "shell/core/permissions.hpp"

namespace korvel::shell {

// How the router reaches its window's page.
class BridgeTransport {
  public:
    virtual ~BridgeTransport() = default;
    // Settles the page's promise of call `id`. Any thread, at most once per
    // call, and possibly after the window is gone: a task may answer late.
    virtual void deliver_answer(std::int64_t id, bool ok, const nlohmann::json& value) = 0;
    // Runs a script in the page at once; main thread.
    virtual void run_script(const std::string& script) = 0;
};

using BridgeTransportPtr = std::shared_ptr<BridgeTransport>;

// One group of built-in commands, "plugin:<group>|<name>": answers the call
// and returns true, or returns false for a name it does not have.
using BuiltinCommands = std::function<bool(const std::string& name, Invocation& invocation)>;

struct BridgeRoutes {
    // By group name. The group "event" is the router's own and is not looked
    // up here.
    std::map<std::string, BuiltinCommands, std::less<>> builtins;
    // The program's commands: true when the name is one of them (the call is
    // then answered by them), false lets the router reject it.
    std::function<bool(Invocation&)> program;
    // The window handle the program's commands receive.
    EventSinkPtr window;
};

class BridgeRouter {
  public:
    BridgeRouter(std::string window_label, PermissionCheck permissions,
                 BridgeTransportPtr transport, BridgeRoutes routes);

    // One message as the page posted it; main thread. Every call whose id can
    // be read is answered, now or later by the command that took it.
    void handle(std::string_view text);

    // Hands a named event to the page if it listens; main thread.
    void deliver_event(std::string_view event, std::string_view payload_json);

    // A new document replaced the page: its listeners went with it.
    void page_replaced();

  private:
    Responder responder(std::int64_t id) const;
    bool event_command(const std::string& name, Invocation& invocation);

    std::string label_;
    PermissionCheck permissions_;
    BridgeTransportPtr transport_;
    BridgeRoutes routes_;
    // The page's listeners by event, registered by plugin:event|listen.
    std::map<std::string, std::set<std::int64_t>, std::less<>> page_listeners_;
    std::int64_t next_page_listener_ = 1;
};

}  // namespace korvel::shell
