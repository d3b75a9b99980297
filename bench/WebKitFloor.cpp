// The floor under the desktop app's shown window: a plain GTK 3 window holding one WebKitGTK 4.1
// view and nothing else, for bench/shown_bench.py to measure beside the app.
//   bench_webkit_floor [--page blank|tick] [--push [--call]] [--app-settings] [--width W --height H]
// --page blank   an empty page (the default);
// --page tick    one text node that changes once a second (the page's own interval);
// --push         the change comes from this process instead, one script evaluation a second (as the
//                app's core sends its once-a-second event);
// --call         each push calls one fixed function with the text as its argument (as the app's
//                windows are given their events), instead of evaluating a script made for it;
// --app-settings the settings the app gives its views (src/shell/WebViews.cpp), instead of the
//                engine's defaults.
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/PageSettings.h"

namespace {

constexpr const char* kBlankPage = "<!doctype html><html><body></body></html>";
constexpr const char* kTickPage =
    "<!doctype html><html><body style=\"font:16px sans-serif\"><span id=\"t\">00:00:00</span>"
    "<script>let n = 0; const t = document.getElementById('t');"
    "window.show = (s) => { t.firstChild.data = s; };"
    "const text = () => { n++; const p = (v) => String(v).padStart(2, '0');"
    "return p(Math.floor(n / 3600)) + ':' + p(Math.floor(n / 60) % 60) + ':' + p(n % 60); };"
    "setInterval(() => window.show(text()), 1000);</script></body></html>";
constexpr const char* kPushedPage =
    "<!doctype html><html><body style=\"font:16px sans-serif\"><span id=\"t\">00:00:00</span>"
    "<script>const t = document.getElementById('t');"
    "window.show = (s) => { t.firstChild.data = s; };</script></body></html>";

struct Floor {
    WebKitWebView* view = nullptr;
    unsigned seconds = 0;
    bool call = false;
};

gboolean push(gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    ++floor->seconds;
    char time[16];
    std::snprintf(time, sizeof time, "%02u:%02u:%02u", floor->seconds / 3600, floor->seconds / 60 % 60,
                  floor->seconds % 60);
    if (floor->call) {
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "text", "s", time);
        webkit_web_view_call_async_javascript_function(floor->view, "window.show && window.show(text);", -1,
                                                       g_variant_dict_end(&arguments), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
        return G_SOURCE_CONTINUE;
    }
    char text[64];
    std::snprintf(text, sizeof text, "window.show && window.show('%s');", time);
    webkit_web_view_evaluate_javascript(floor->view, text, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

void appSettings(WebKitWebView* view) {
    kelvora::shell::applyPageSettings(webkit_web_view_get_settings(view));
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Floor floor;
    std::string page = "blank";
    bool pushed = false;
    bool settings = false;
    int width = 920;
    int height = 800;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--page" && i + 1 < argc) {
            page = argv[++i];
        } else if (arg == "--push") {
            pushed = true;
        } else if (arg == "--call") {
            floor.call = true;
        } else if (arg == "--app-settings") {
            settings = true;
        } else if (arg == "--width" && i + 1 < argc) {
            width = std::atoi(argv[++i]);
        } else if (arg == "--height" && i + 1 < argc) {
            height = std::atoi(argv[++i]);
        } else {
            g_printerr(
                "usage: %s [--page blank|tick] [--push [--call]] [--app-settings] [--width W --height H]\n",
                argv[0]);
            return 2;
        }
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "WebKit floor");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    floor.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    if (settings) {
        appSettings(floor.view);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.view));
    const char* html = page == "tick" ? (pushed ? kPushedPage : kTickPage) : kBlankPage;
    webkit_web_view_load_html(floor.view, html, "about:blank");
    gtk_widget_show_all(window);
    if (pushed) {
        g_timeout_add_seconds(1, &push, &floor);
    }
    gtk_main();
    return 0;
}
