/*
 * Splits a byte stream of length-prefixed messages into whole messages, and frames outgoing ones
 * the same way. feed() moves each complete message into a ready queue, and next() hands them out
 * in arrival order.
 */
#include "app/NativeMessaging.h"

#include <cstring>

namespace kelvora::app {

void NativeMessageDecoder::feed(std::string_view bytes) {
    if (m_failed) {
        return;
    }
    m_buffer.append(bytes);
    std::size_t offset = 0;
    while (m_buffer.size() - offset >= sizeof(std::uint32_t)) {
        std::uint32_t length = 0;
        std::memcpy(&length, m_buffer.data() + offset, sizeof(length));
        if (length > kNativeMessageCap) {
            m_failed = true;
            m_buffer.clear();
            return;
        }
        // Waits for the rest of the message. A length of 5 needs 9 bytes from offset, so with 6
        // bytes the loop stops and they stay buffered.
        if (m_buffer.size() - offset - sizeof(length) < length) {
            break;
        }
        m_ready.emplace_back(m_buffer, offset + sizeof(length), length);
        offset += sizeof(length) + length;
    }
    // Drops all consumed messages with one erase. An unfinished tail moves to the front.
    m_buffer.erase(0, offset);
}

std::optional<std::string> NativeMessageDecoder::next() {
    if (m_ready.empty()) {
        return std::nullopt;
    }
    std::string message = std::move(m_ready.front());
    m_ready.pop_front();
    return message;
}

std::string encodeNativeMessage(std::string_view json) {
    const auto length = static_cast<std::uint32_t>(json.size());
    std::string framed(sizeof(length), '\0');
    std::memcpy(framed.data(), &length, sizeof(length));
    framed.append(json);
    return framed;
}

}  // namespace kelvora::app
