#include "platform/evdev/EvdevAccess.h"

#include <chrono>
#include <thread>

#include "platform/evdev/EvdevInputSource.h"

namespace kelvora::platform::evdev {

InputAccess inputAccess(const EvdevInputSource* source, const std::filesystem::path& folder) {
    InputAccess answer;
    if (source != nullptr && source->started()) {
        // Right after start-up the listener may still be looking through the folder.
        for (int i = 0; i < 200 && !source->scanned(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (source->receiving()) {
            answer.granted = true;
            return answer;
        }
    }
    const EvdevInputSource::Access access = EvdevInputSource::probe(folder);
    const bool denied = (source != nullptr && source->started() && source->deniedDevices() > 0) ||
                        (access.devices > 0 && access.readable == 0);
    if (denied) {
        answer.reason = "Only members of the input group may read the keyboard and mouse (" +
                        folder.string() +
                        "/event*): add yourself with this command, then sign out and in again.";
        answer.command = std::string(kGrantCommand);
    } else if (access.devices == 0) {
        answer.reason = "No keyboard or mouse device was found in " + folder.string() +
                        ", so keyboard and mouse activity cannot be counted.";
    } else if (source != nullptr && source->started()) {
        answer.reason =
            "None of the input devices in " + folder.string() + " is a keyboard or mouse that can be read.";
    } else {
        answer.granted = true;
    }
    return answer;
}

}  // namespace kelvora::platform::evdev
