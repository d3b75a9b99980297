#pragma once

#include <webkit2/webkit2.h>

namespace kelvora::shell {

/// What the app's pages need of the web engine, and no more. Shared with the benchmark's plain view,
/// which measures the engine's floor under the same settings.
inline void applyPageSettings(WebKitSettings* engine) {
    webkit_settings_set_enable_page_cache(engine, FALSE);
    // The pages are a few small panels: painting them on the CPU is cheap, while compositing on
    // the GPU (or on the software GL of a machine without one) doubles the web process's memory
    // and costs a frame of GL work for each second's change of the time.
    webkit_settings_set_hardware_acceleration_policy(engine, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Nothing the interface does needs media, WebGL or storage databases.
    webkit_settings_set_enable_webgl(engine, FALSE);
    webkit_settings_set_enable_webaudio(engine, FALSE);
    webkit_settings_set_enable_media(engine, FALSE);
    webkit_settings_set_enable_media_stream(engine, FALSE);
    webkit_settings_set_enable_webrtc(engine, FALSE);
    webkit_settings_set_enable_html5_database(engine, FALSE);
    webkit_settings_set_enable_smooth_scrolling(engine, FALSE);
}

}  // namespace kelvora::shell
