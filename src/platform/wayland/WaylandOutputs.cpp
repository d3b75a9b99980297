#include "platform/wayland/WaylandOutputs.h"

#include <wayland-client.h>

#include "platform/wayland/WaylandClient.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace kelvora::platform::wayland {

struct Output {
    wl_output* proxy = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::string name;
    std::string xdgName;
    int x = 0;
    int y = 0;
    int logicalWidth = 0;
    int logicalHeight = 0;
    int modeWidth = 0;
    int modeHeight = 0;

    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() {
        if (xdg != nullptr) {
            zxdg_output_v1_destroy(xdg);
        }
        if (proxy != nullptr) {
            if (wl_output_get_version(proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
                wl_output_release(proxy);
            } else {
                wl_output_destroy(proxy);
            }
        }
    }

    ports::MonitorInfo info(std::size_t index) const {
        ports::MonitorInfo m;
        m.name = !xdgName.empty() ? xdgName : !name.empty() ? name : "output-" + std::to_string(index + 1);
        m.x = x;
        m.y = y;
        m.width = logicalWidth > 0 ? logicalWidth : modeWidth;
        m.height = logicalHeight > 0 ? logicalHeight : modeHeight;
        m.primary = index == 0;
        return m;
    }
};

namespace {

void outputGeometry(void* data, wl_output* /*o*/, int32_t x, int32_t y, int32_t /*mmW*/, int32_t /*mmH*/,
                    int32_t /*subpixel*/, const char* /*make*/, const char* /*model*/,
                    int32_t /*transform*/) {
    auto* output = static_cast<Output*>(data);
    if (output->xdg == nullptr) {
        output->x = x;
        output->y = y;
    }
}
void outputMode(void* data, wl_output* /*o*/, uint32_t flags, int32_t width, int32_t height,
                int32_t /*refresh*/) {
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        static_cast<Output*>(data)->modeWidth = width;
        static_cast<Output*>(data)->modeHeight = height;
    }
}
void outputDone(void* /*data*/, wl_output* /*o*/) {}
void outputScale(void* /*data*/, wl_output* /*o*/, int32_t /*factor*/) {}
void outputName(void* data, wl_output* /*o*/, const char* name) {
    static_cast<Output*>(data)->name = name;
}
void outputDescription(void* /*data*/, wl_output* /*o*/, const char* /*description*/) {}

const wl_output_listener kOutputListener{outputGeometry, outputMode, outputDone,
                                         outputScale,    outputName, outputDescription};

void xdgPosition(void* data, zxdg_output_v1* /*o*/, int32_t x, int32_t y) {
    static_cast<Output*>(data)->x = x;
    static_cast<Output*>(data)->y = y;
}
void xdgSize(void* data, zxdg_output_v1* /*o*/, int32_t width, int32_t height) {
    static_cast<Output*>(data)->logicalWidth = width;
    static_cast<Output*>(data)->logicalHeight = height;
}
void xdgDone(void* /*data*/, zxdg_output_v1* /*o*/) {}
void xdgName(void* data, zxdg_output_v1* /*o*/, const char* name) {
    static_cast<Output*>(data)->xdgName = name;
}
void xdgDescription(void* /*data*/, zxdg_output_v1* /*o*/, const char* /*description*/) {}

const zxdg_output_v1_listener kXdgOutputListener{xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

}  // namespace

OutputList::OutputList(const Connection& connection) {
    if (const Global* xdg = connection.find(zxdg_output_manager_v1_interface.name)) {
        m_xdgManager =
            static_cast<zxdg_output_manager_v1*>(connection.bind(*xdg, &zxdg_output_manager_v1_interface, 3));
    }
    for (const Global& global : connection.globals()) {
        if (global.interface != wl_output_interface.name) {
            continue;
        }
        auto output = std::make_unique<Output>();
        output->proxy = static_cast<wl_output*>(connection.bind(global, &wl_output_interface, 4));
        wl_output_add_listener(output->proxy, &kOutputListener, output.get());
        if (m_xdgManager != nullptr) {
            output->xdg = zxdg_output_manager_v1_get_xdg_output(m_xdgManager, output->proxy);
            zxdg_output_v1_add_listener(output->xdg, &kXdgOutputListener, output.get());
        }
        m_outputs.push_back(std::move(output));
    }
}

OutputList::~OutputList() {
    m_outputs.clear();
    if (m_xdgManager != nullptr) {
        zxdg_output_manager_v1_destroy(m_xdgManager);
    }
}

std::vector<ports::MonitorInfo> OutputList::monitors() const {
    std::vector<ports::MonitorInfo> list;
    for (std::size_t i = 0; i < m_outputs.size(); ++i) {
        list.push_back(m_outputs[i]->info(i));
    }
    return list;
}

wl_output* OutputList::find(const std::string& name) const {
    for (std::size_t i = 0; i < m_outputs.size(); ++i) {
        if (m_outputs[i]->info(i).name == name) {
            return m_outputs[i]->proxy;
        }
    }
    return nullptr;
}

}  // namespace kelvora::platform::wayland
