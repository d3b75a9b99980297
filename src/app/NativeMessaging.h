#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

/// The browsers' native-messaging framing: each message is a 32-bit length in the machine's byte
/// order followed by that many bytes of UTF-8 JSON.
namespace kelvora::app {

/// Longest message accepted from the browser. Nothing our extension sends comes near it; a longer
/// length means a broken or hostile peer.
inline constexpr std::size_t kNativeMessageCap = 1024 * 1024;

/// Cuts a byte stream into messages. Bytes may arrive in pieces of any size.
class NativeMessageDecoder {
public:
    /// Adds received bytes. After a length above kNativeMessageCap the decoder stays failed and
    /// ignores everything: the stream cannot be resynchronised.
    void feed(std::string_view bytes);
    /// The next complete message, if one has arrived.
    std::optional<std::string> next();
    bool failed() const { return m_failed; }
    /// True when bytes of an unfinished message are buffered.
    bool partial() const { return !m_buffer.empty(); }

private:
    std::string m_buffer;
    std::deque<std::string> m_ready;
    bool m_failed = false;
};

/// One framed message.
std::string encodeNativeMessage(std::string_view json);

}  // namespace kelvora::app
