/*
 * Shows a GTK message dialog over a window for a page's message call and settles the call once the
 * user answers it. The Reply is moved onto the heap so that the "response" handler can call it and
 * then free it.
 */
#include "shell/MessageBox.h"

#include <string>

#include "common/Log.h"
#include "shell/ShellWindow.h"

namespace kelvora::shell {

namespace {

// Any other kind, including a missing or empty one, falls back to an info dialog.
GtkMessageType messageType(const std::string& kind) {
    if (kind == "warning") {
        return GTK_MESSAGE_WARNING;
    }
    if (kind == "error") {
        return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
}

// A missing key or a value that is not a string gives an empty string, so a missing title gets the
// fallback below.
std::string stringArg(const nlohmann::json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Any response, whether a button or closing the window, destroys the dialog, settles the call with
// true and null, and frees the Reply made in showMessageBox.
void responded(GtkDialog* dialog, gint /*response*/, gpointer data) {
    auto* reply = static_cast<Reply*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*reply)(true, nullptr);
    delete reply;
}

}  // namespace

void showMessageBox(GtkWindow* parent, const nlohmann::json& args, Reply reply) {
    const std::string title = stringArg(args, "title");
    const std::string message = stringArg(args, "message");
    // The message goes in as the argument of "%s", so a '%' in the page's text is not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        messageType(stringArg(args, "kind")), GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Kelvora" : title.c_str());
    connectSignal(dialog, "response", &responded, new Reply(std::move(reply)));
    log::console("Shell: message box \"" + title + "\": " + message);
    gtk_widget_show(dialog);
}

}  // namespace kelvora::shell
