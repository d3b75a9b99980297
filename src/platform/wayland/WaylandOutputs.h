#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ports/ScreenCapturer.h"

struct wl_output;
struct zxdg_output_manager_v1;

namespace kelvora::platform::wayland {

class Connection;
struct Output;

/// The compositor's outputs (wl_output v4 with its name, placed and named through xdg-output where
/// offered), in the compositor's order. Wayland has no primary output: the first listed is taken as
/// the one to capture first. Their details arrive with the connection's next round trip.
/// Not thread-safe: used with its connection by one thread.
class OutputList {
public:
    /// Binds every output `connection` announced. The list must go before the connection.
    explicit OutputList(const Connection& connection);
    ~OutputList();
    OutputList(const OutputList&) = delete;
    OutputList& operator=(const OutputList&) = delete;

    bool empty() const { return m_outputs.empty(); }
    /// The outputs as monitors, named by their xdg-output name, else their wl_output name.
    std::vector<ports::MonitorInfo> monitors() const;
    /// The output that monitors() names `name`; null when there is none.
    wl_output* find(const std::string& name) const;

private:
    zxdg_output_manager_v1* m_xdgManager = nullptr;
    std::vector<std::unique_ptr<Output>> m_outputs;
};

}  // namespace kelvora::platform::wayland
