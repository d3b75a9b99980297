#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/InputListener.h"

namespace kelvora::platform {

/// Where the kernel's input devices are: /dev/input, or the folder named by $KELVORA_INPUT_DEVICES
/// (test rigs, and systems that expose devices elsewhere).
std::filesystem::path defaultInputFolder();

/// Global keyboard and mouse input read from the kernel's input devices (the `event*` files of
/// /dev/input), for sessions whose display server lets no client see other clients' input (Wayland),
/// or an X server without XInput 2. Reading them needs read access, which on Linux distributions
/// the members of the `input` group have.
///
/// A listener thread reads every device without grabbing it (the desktop keeps receiving the same
/// events) and counts what the X11 listener counts (see evdev::EvdevDecoder); pointer travel is
/// gathered over about 16 ms like the X11 listener's (see MotionCoalescer). Devices that appear
/// later, or become readable later (udev sets their permissions just after creating them), are
/// picked up through inotify on the folder; devices that go away are dropped.
class EvdevInputSource final : public InputListener {
public:
    struct Options {
        /// Where the device files are; tests point it at a folder of their own.
        std::filesystem::path folder = defaultInputFolder();
        /// Whether pointer motion is wanted now; by default always. Asked whenever the listener wakes.
        std::function<bool()> wantsMotion;
        std::uint32_t motionWindowMs = 16;
        /// How often a missing folder is looked for again.
        std::chrono::milliseconds folderRetryDelay{std::chrono::seconds(5)};
    };

    /// What the device folder offers this process.
    struct Access {
        /// `event*` files found.
        int devices = 0;
        /// Of those, the ones this process may open for reading.
        int readable = 0;
    };
    /// Looks at `folder` without opening anything.
    static Access probe(const std::filesystem::path& folder);

    EvdevInputSource();
    explicit EvdevInputSource(Options options);
    ~EvdevInputSource() override;
    EvdevInputSource(const EvdevInputSource&) = delete;
    EvdevInputSource& operator=(const EvdevInputSource&) = delete;

    // start(): a missing folder or unreadable devices are not failures (see openDevices and
    // deniedDevices).

    const std::filesystem::path& folder() const { return m_options.folder; }
    /// Whether the listener has looked through the folder at least once since start().
    bool scanned() const { return m_scanned.load(); }
    /// Devices being read now.
    int openDevices() const { return m_open.load(); }
    /// Device files the listener may not read (no permission) as of its last look.
    int deniedDevices() const { return m_denied.load(); }
    /// Whether input is being read now: at least one device is open.
    bool receiving() const override { return openDevices() > 0; }

private:
    void run() override;
    void beforeStart() override { m_scanned = false; }

    Options m_options;
    std::atomic<bool> m_scanned{false};
    std::atomic<int> m_open{0};
    std::atomic<int> m_denied{0};
};

}  // namespace kelvora::platform
