#pragma once

namespace korvel::shell {

// What happens to a window, as its listeners see it.
enum class WindowEventKind {
    close_requested,
    destroyed,
    resized,
    moved,
    focused,
    unfocused,
    scale_factor_changed,
    theme_changed,
    drag_drop,
};

struct WindowEvent {
    WindowEventKind kind;
};

}  // namespace korvel::shell
