/*
 * Shows the native message and save dialogs and lets any thread ask for a save path. Each show
 * function builds a modal dialog, blocks until the user closes it and turns the pressed button
 * into a plain value. WxDialogService::save_file calls show_save directly on the main thread; from
 * another thread it posts the call and waits on a future.
 */
#include "wx_dialogs.hpp"

#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include <future>

#include "main_thread.hpp"

namespace korvel::shell {

void show_message(wxWindow* parent, const std::string& title, const std::string& message) {
    wxMessageDialog dialog(parent, wxString::FromUTF8(message), wxString::FromUTF8(title),
                           wxOK | wxCENTRE);
    dialog.ShowModal();
}

bool show_ask(wxWindow* parent, const std::string& title, const std::string& message) {
    wxMessageDialog dialog(parent, wxString::FromUTF8(message), wxString::FromUTF8(title),
                           wxYES_NO | wxCENTRE);
    // Only the Yes button gives true; every other way of ending the dialog counts as no.
    return dialog.ShowModal() == wxID_YES;
}

bool show_confirm(wxWindow* parent, const std::string& title, const std::string& message) {
    wxMessageDialog dialog(parent, wxString::FromUTF8(message), wxString::FromUTF8(title),
                           wxOK | wxCANCEL | wxCENTRE);
    return dialog.ShowModal() == wxID_OK;
}

std::optional<std::string> show_save(wxWindow* parent, const std::string& folder,
                                     const std::string& name,
                                     const std::vector<FileFilter>& filters) {
    const std::string wildcard = wildcard_for(filters);
    // No message of ours: wxWidgets' default, "Select a file", would become
    // the English title of GTK's chooser and a line inside the macOS save
    // panel, in every language. Left empty, the system's own look applies.
    wxFileDialog dialog(parent, wxEmptyString, wxString::FromUTF8(folder), wxString::FromUTF8(name),
                        wxString::FromUTF8(wildcard), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    // An empty optional means the user cancelled, which callers can tell apart from a failure.
    if (dialog.ShowModal() != wxID_OK) {
        return std::nullopt;
    }
    return dialog.GetPath().utf8_string();
}

Result<std::optional<std::string>> WxDialogService::save_file(const SaveDialogRequest& request) {
    // The request is captured by copy, so the queued work does not depend on the caller's object.
    auto show = [request] {
        return show_save(nullptr, request.starting_folder, request.proposed_name,
                         {FileFilter{request.filter_name, {request.filter_extension}}});
    };
    // Waiting on the future here would deadlock, because this thread is the one that has to run
    // the queued dialog.
    if (on_main_thread()) {
        return show();
    }
    // Held by shared_ptr because std::function needs a copyable callable and a promise can only be
    // moved.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = promise->get_future();
    if (!post_to_main([promise, show] { promise->set_value(show()); })) {
        return fail("the application is not running");
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fail("the save dialog was never shown: the application is ending");
    }
}

}  // namespace korvel::shell
