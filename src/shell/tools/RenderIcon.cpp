// Build tool: draws the application icon (SVG) as a square PNG of the given size.
//   kelvora_render_icon ICON.svg SIZE OUTPUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: kelvora_render_icon ICON.svg SIZE OUTPUT.png\n", stderr);
        return 2;
    }
    const int size = std::atoi(argv[2]);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
    if (pixbuf == nullptr || !gdk_pixbuf_save(pixbuf, argv[3], "png", &error, nullptr)) {
        std::fprintf(stderr, "kelvora_render_icon: %s\n", error != nullptr ? error->message : "failed");
        return 1;
    }
    g_object_unref(pixbuf);
    return 0;
}
