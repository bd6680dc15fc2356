#pragma once

namespace korvel::shell {

// What happens to a window, as its listeners see it. The close request is
// the one event anybody acts on (the close handler), so it is the one the
// window reports; moving, resizing or focusing it reaches nobody.
enum class WindowEventKind {
    close_requested,
};

struct WindowEvent {
    WindowEventKind kind;
};

}  // namespace korvel::shell
