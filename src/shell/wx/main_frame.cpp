#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#ifdef __WXGTK__
#include <dlfcn.h>
#endif

#include "asset_handler.hpp"
#include "lib/logging.hpp"
#include "page_scripts.hpp"
#include "shell_app.hpp"

namespace korvel::shell {
namespace {

long frame_style(const WindowConfig& config) {
    if (!config.decorations) {
        return wxBORDER_NONE | (config.always_on_top ? wxSTAY_ON_TOP : 0);
    }
    long style = wxDEFAULT_FRAME_STYLE;
    if (!config.resizable) {
        style &= ~wxRESIZE_BORDER;
    }
    if (!config.maximizable) {
        style &= ~wxMAXIMIZE_BOX;
    }
    if (!config.minimizable) {
        style &= ~wxMINIMIZE_BOX;
    }
    if (!config.closable) {
        style &= ~wxCLOSE_BOX;
    }
    if (config.always_on_top) {
        style |= wxSTAY_ON_TOP;
    }
    return style;
}

std::string group_of(const std::string& command) {
    const std::size_t bar = command.find('|');
    if (bar == std::string::npos) {
        return {};
    }
    return command.substr(kBuiltinPrefix.size(), bar - kBuiltinPrefix.size());
}

std::string name_of(const std::string& command) {
    const std::size_t bar = command.find('|');
    return bar == std::string::npos ? std::string() : command.substr(bar + 1);
}

#ifdef __WXGTK__
// WebKitGTK can print the page's console to standard output (a setting of
// the web view). WebKit and GObject are already loaded by wx; rather than
// build against their headers for two calls, the functions are looked up.
void enable_console_to_stdout(void* web_view) {
    using GetSettingsFn = void* (*)(void*);
    using SetFn = void (*)(void*, const char*, ...);
    auto get_settings =
        reinterpret_cast<GetSettingsFn>(dlsym(RTLD_DEFAULT, "webkit_web_view_get_settings"));
    auto set = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, "g_object_set"));
    if (get_settings == nullptr || set == nullptr || web_view == nullptr) {
        return;
    }
    if (void* settings = get_settings(web_view)) {
        set(settings, "enable-write-console-messages-to-stdout", 1, nullptr);
    }
}
#endif

const BuiltinHandler* builtin_group(const ShellState& state, const std::string& group) {
    static const std::map<std::string, BuiltinHandler> shell_groups{
        {"event", event_commands()}, {"app", app_commands()}, {"window", window_commands()}};
    if (auto it = shell_groups.find(group); it != shell_groups.end()) {
        return &it->second;
    }
    for (const auto& plugin : state.plugins) {
        if (plugin.name() == group && plugin.impl()->commands) {
            return &plugin.impl()->commands;
        }
    }
    return nullptr;
}

}  // namespace

MainFrame::MainFrame(std::shared_ptr<ShellState> state, const WindowConfig& config)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(config.title), wxDefaultPosition, wxDefaultSize,
              frame_style(config)),
      state_(std::move(state)),
      label_(config.label) {
    web_ = wxWebView::New(wxWebViewBackendDefault);
    // The scheme must be known before the web view loads anything.
    web_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new AssetHandler(state_->context.assets)));
    web_->Create(this, wxID_ANY, wxWebViewDefaultURLStr);
    web_->EnableContextMenu(false);
    web_->AddScriptMessageHandler(wxString::FromUTF8(std::string(kIpcHandlerName)));
    web_->AddUserScript(wxString::FromUTF8(page_scripts::kBridge));
    for (const auto& plugin : state_->plugins) {
        if (!plugin.impl()->page_script.empty()) {
            web_->AddUserScript(wxString::FromUTF8(plugin.impl()->page_script));
        }
    }
#ifdef __WXGTK__
    if (state_->options.page_console_to_stdout) {
        enable_console_to_stdout(web_->GetNativeBackend());
    }
#endif
    web_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &MainFrame::on_script_message, this);
    web_->Bind(wxEVT_WEBVIEW_NAVIGATING, &MainFrame::on_navigating, this);
    web_->Bind(wxEVT_WEBVIEW_ERROR, [](wxWebViewEvent& event) {
        logging::error("korvel_shell", "The page failed to load " + event.GetURL().utf8_string() +
                                           ": " + event.GetString().utf8_string());
    });

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(web_, 1, wxEXPAND);
    SetSizer(sizer);

    const wxSize content(config.width, config.height);
    SetClientSize(content);
    if (!config.resizable) {
        // Fixed content: the edges cannot be dragged.
        SetMinClientSize(content);
        SetMaxClientSize(content);
    } else {
        if (config.min_width || config.min_height) {
            SetMinClientSize(wxSize(config.min_width.value_or(-1), config.min_height.value_or(-1)));
        }
        if (config.max_width || config.max_height) {
            SetMaxClientSize(wxSize(config.max_width.value_or(-1), config.max_height.value_or(-1)));
        }
    }
    if (config.center) {
        Centre(wxBOTH);
    }

#ifdef __WXGTK__
    if (auto png = state_->context.icons.read("/icon.png")) {
        wxMemoryInputStream stream(png->data(), png->size());
        const wxImage image(stream, wxBITMAP_TYPE_PNG);
        if (image.IsOk()) {
            // The window gets smaller renderings of the picture: on X11 GDK
            // writes the icon list into one window property of limited size
            // and silently drops every icon from the first one that does not
            // fit, so a 512-pixel icon (or even 256) would leave the window
            // with none. The application's own 512-pixel icon is the bundle's.
            wxIconBundle icons;
            for (int size : {16, 32, 48, 64, 128}) {
                wxIcon icon;
                icon.CopyFromBitmap(wxBitmap(image.Scale(size, size, wxIMAGE_QUALITY_HIGH)));
                icons.AddIcon(icon);
            }
            SetIcons(icons);
        }
    }
#else
    // macOS windows carry no icon of their own: the Dock, the app switcher
    // and Finder show the bundle's icon.icns (CFBundleIconFile).
#endif

    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        notify(WindowEventKind::close_requested);
        event.Skip();  // nobody ended the process: close as usual
    });
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        notify(WindowEventKind::resized);
        event.Skip();
    });
    Bind(wxEVT_MOVE, [this](wxMoveEvent& event) {
        notify(WindowEventKind::moved);
        event.Skip();
    });
    Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& event) {
        notify(event.GetActive() ? WindowEventKind::focused : WindowEventKind::unfocused);
        event.Skip();
    });
    Bind(wxEVT_DPI_CHANGED, [this](wxDPIChangedEvent& event) {
        notify(WindowEventKind::scale_factor_changed);
        event.Skip();
    });
    Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent& event) {
        notify(WindowEventKind::theme_changed);
        event.Skip();
    });

    web_->LoadURL(wxString::FromUTF8(std::string(kAssetOrigin) + "/" + config.url));
    if (config.maximized) {
        Maximize();
    }
    if (config.fullscreen) {
        ShowFullScreen(true);
    }
    if (config.visible) {
        Show();
        if (config.focus) {
            Raise();
        }
    }
}

MainFrame::~MainFrame() {
    notify(WindowEventKind::destroyed);
    state_->frames.erase(label_);
}

void MainFrame::notify(WindowEventKind kind) {
    const WindowEvent event{kind};
    // Copy: a listener may add another.
    const auto listeners = window_listeners_;
    for (const auto& listener : listeners) {
        try {
            listener(event);
        } catch (...) {
        }
    }
}

void MainFrame::add_window_listener(std::function<void(const WindowEvent&)> listener) {
    window_listeners_.push_back(std::move(listener));
}

void MainFrame::run_script(const std::string& script) {
    web_->RunScriptAsync(wxString::FromUTF8(script));
}

std::int64_t MainFrame::add_page_listener(const std::string& event) {
    const std::int64_t id = next_page_listener_++;
    page_listeners_[event].insert(id);
    return id;
}

void MainFrame::remove_page_listener(const std::string& event, std::int64_t id) {
    auto it = page_listeners_.find(event);
    if (it == page_listeners_.end()) {
        return;
    }
    it->second.erase(id);
    if (it->second.empty()) {
        page_listeners_.erase(it);
    }
}

bool MainFrame::page_listens(const std::string& event) const {
    return page_listeners_.contains(event);
}

std::string MainFrame::title_utf8() const {
    return GetTitle().utf8_string();
}

void MainFrame::on_navigating(wxWebViewEvent& event) {
    if (!event.GetTarget().empty()) {
        return;  // a frame inside the page
    }
    const std::string url = event.GetURL().utf8_string();
    // The window shows nothing but the asset table.
    if (!url.starts_with(std::string(kAssetOrigin) + "/") && url != "about:blank") {
        logging::warn("korvel_shell", "Refused to navigate the window to " + url);
        event.Veto();
        return;
    }
    // A new document: the old page's listeners are gone with it.
    page_listeners_.clear();
}

void MainFrame::on_script_message(wxWebViewEvent& event) {
    // wx 3.2 on GTK leaves the handler name empty; korvel_ipc is the only one.
    const wxString handler = event.GetMessageHandler();
    if (!handler.empty() && handler != wxString::FromUTF8(std::string(kIpcHandlerName))) {
        return;
    }
    handle_call(event.GetString().utf8_string());
}

void MainFrame::handle_call(const std::string& text) {
    auto message = parse_bridge_message(text);
    if (!message) {
        // Answer when the call at least says who is waiting.
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_integer()) {
            make_responder(state_, label_, parsed["id"].get<std::int64_t>())(fail(message.error()));
        }
        return;
    }
    Invocation invocation{message->command, std::move(message->args), label_, make_sink(state_),
                          make_responder(state_, label_, message->id)};
    const std::string& command = invocation.command;
    try {
        if (is_builtin_command(command)) {
            if (!state_->permissions.command_allowed(label_, command)) {
                invocation.respond(fail(command + " not allowed"));
                return;
            }
            const BuiltinHandler* handler = builtin_group(*state_, group_of(command));
            BuiltinCall call{*state_->app, *this, invocation};
            if (handler == nullptr || !(*handler)(name_of(command), call)) {
                invocation.respond(fail("command " + command + " not found"));
            }
            return;
        }
        if (!state_->invoke || !state_->invoke(*state_->app, invocation)) {
            invocation.respond(fail("command " + command + " not found"));
        }
    } catch (const std::exception& e) {
        invocation.respond(fail(command + " failed: " + e.what()));
    }
}

}  // namespace korvel::shell
