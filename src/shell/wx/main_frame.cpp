#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#ifdef __WXGTK__
#include <dlfcn.h>
#endif

#include "asset_handler.hpp"
#include "lib/logging.hpp"
#include "main_thread.hpp"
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

// The page of window `label`, found through the shared state at the moment
// of delivery: an answer that comes after the window is gone is dropped.
class PageTransport final : public BridgeTransport,
                            public std::enable_shared_from_this<PageTransport> {
  public:
    PageTransport(std::shared_ptr<ShellState> state, std::string label)
        : state_(std::move(state)), label_(std::move(label)) {}

    void deliver_answer(std::int64_t id, bool ok, const nlohmann::json& value) override {
        std::string script = answer_script(id, ok, value);
        if (on_main_thread()) {
            run_script(script);
        } else {
            post_to_main([self = shared_from_this(), script = std::move(script)] {
                self->run_script(script);
            });
        }
    }

    void run_script(const std::string& script) override {
        if (auto it = state_->frames.find(label_); it != state_->frames.end()) {
            it->second->run_script(script);
        }
    }

  private:
    std::shared_ptr<ShellState> state_;
    std::string label_;
};

// The shell's own groups come first, then the plugins in the order they
// were added; a later group of the same name is never reached.
std::unique_ptr<BridgeRouter> make_router(const std::shared_ptr<ShellState>& state,
                                          MainFrame& frame, const std::string& label) {
    BridgeRoutes routes;
    auto add = [&](const std::string& group, BuiltinHandler handler) {
        routes.builtins.emplace(group, [state, &frame, handler = std::move(handler)](
                                           const std::string& name, Invocation& invocation) {
            BuiltinCall call{*state->app, frame, invocation};
            return handler(name, call);
        });
    };
    add("app", app_commands());
    add("window", window_commands());
    for (const auto& plugin : state->plugins) {
        if (plugin.impl()->commands) {
            add(plugin.name(), plugin.impl()->commands);
        }
    }
    routes.program = [state](Invocation& invocation) {
        return state->invoke && state->invoke(*state->app, invocation);
    };
    routes.window = make_sink(state);
    return std::make_unique<BridgeRouter>(label, state->permissions,
                                          std::make_shared<PageTransport>(state, label),
                                          std::move(routes));
}

}  // namespace

MainFrame::MainFrame(std::shared_ptr<ShellState> state, const WindowConfig& config)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(config.title), wxDefaultPosition, wxDefaultSize,
              frame_style(config)),
      state_(std::move(state)),
      label_(config.label),
      router_(make_router(state_, *this, label_)) {
    web_ = wxWebView::New(wxWebViewBackendDefault);
    // The scheme must be known before the web view loads anything.
    web_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new AssetHandler(state_->context.assets)));
    web_->Create(this, wxID_ANY, wxWebViewDefaultURLStr);
    web_->EnableContextMenu(false);
    web_->AddScriptMessageHandler(wxString::FromUTF8(std::string(kIpcHandlerName)));
    const auto& scripts = state_->context.page_scripts;
    if (const auto bridge = scripts.find("bridge"); bridge != scripts.end()) {
        web_->AddUserScript(wxString::FromUTF8(bridge->second));
    }
    for (const auto& plugin : state_->plugins) {
        if (const auto own = scripts.find(plugin.impl()->name); own != scripts.end()) {
            web_->AddUserScript(wxString::FromUTF8(own->second));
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

BridgeRouter& MainFrame::router() {
    return *router_;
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
    router_->page_replaced();
}

void MainFrame::on_script_message(wxWebViewEvent& event) {
    // wx 3.2 on GTK leaves the handler name empty; korvel_ipc is the only one.
    const wxString handler = event.GetMessageHandler();
    if (!handler.empty() && handler != wxString::FromUTF8(std::string(kIpcHandlerName))) {
        return;
    }
    router_->handle(event.GetString().utf8_string());
}

}  // namespace korvel::shell
