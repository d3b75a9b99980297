// The daily import's answer on any bytes, read and merged into a real store (an in-memory SQLite
// database with the current schema), twice: a second merge of the same answer changes nothing.
#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <string>

#include "FuzzInput.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/MemoryCredentialStore.h"
#include "service/DailyImport.h"
#include "store/Database.h"

using namespace kelvora;

namespace {

struct Store {
    platform::FakeClock clock;
    platform::MemoryCredentialStore credentials;
    std::optional<store::Connection> conn;

    Store() {
        auto db = store::init_db(":memory:", {clock, credentials});
        if (!db) {
            fuzz::broken("the in-memory store opens");
        }
        conn.emplace(std::move(db).value());
    }
};

/// Every row's identity and span, in id order.
std::string snapshot(store::Connection& c) {
    return c.db()
        .execAndGet(
            "SELECT count(*) || '|' || ifnull(group_concat(uuid || ',' || start_time || ',' || "
            "ifnull(end_time, '-'), ';'), '') FROM (SELECT * FROM sessions ORDER BY id)")
        .getString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Store store;
    auto received = service::readTodaySessions(fuzz::text(data, size));
    if (!received) {
        return 0;
    }
    store::Connection& c = *store.conn;
    c.db().exec("DELETE FROM sessions");
    service::DailyImport::merge(c, *received, c.clock().nowMs());
    const std::string first = snapshot(c);
    service::DailyImport::merge(c, *received, c.clock().nowMs());
    if (snapshot(c) != first) {
        fuzz::broken("merging the same answer twice changes nothing the second time");
    }
    return 0;
}
