/*
 * Keeps the newest requests, up to a fixed capacity, behind one mutex. record numbers each entry,
 * snapshot copies the entries oldest first, and clear empties them.
 */
#include "devservice/RequestLog.h"

namespace kelvora::devservice {

void RequestLog::record(RequestEntry entry) {
    const std::lock_guard lock(m_mutex);
    // A capacity of zero stores nothing and uses up no sequence number.
    if (m_capacity == 0) {
        return;
    }
    entry.seq = m_nextSeq++;
    m_entries.push_back(std::move(entry));
    while (m_entries.size() > m_capacity) {
        m_entries.pop_front();
    }
}

std::vector<RequestEntry> RequestLog::snapshot() const {
    const std::lock_guard lock(m_mutex);
    return {m_entries.begin(), m_entries.end()};
}

void RequestLog::clear() {
    const std::lock_guard lock(m_mutex);
    m_entries.clear();
}

}  // namespace kelvora::devservice
