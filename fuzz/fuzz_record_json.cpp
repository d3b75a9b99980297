// The records' JSON readers on any bytes: they must fail cleanly, and a user that reads must write
// and read back to the same record.
#include <nlohmann/json.hpp>

#include "FuzzInput.h"
#include "service/RecordJson.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = nlohmann::json::parse(fuzz::text(data, size), nullptr, false);
    if (doc.is_discarded()) {
        return 0;
    }
    (void)service::projectFromJson(doc);
    (void)service::syncSessionsFromJson(doc);
    if (doc.is_array()) {
        for (const auto& element : doc) {
            (void)service::syncSessionFromJson(element);
        }
    }
    const auto ordered = nlohmann::ordered_json::parse(fuzz::text(data, size), nullptr, false);
    auto user = service::userFromJson(doc);
    auto orderedUser = service::userFromJson(ordered);
    if (user.ok() != orderedUser.ok()) {
        fuzz::broken("both JSON forms read the same user");
    }
    if (!user) {
        return 0;
    }
    const nlohmann::ordered_json written = service::toJson(*user);
    auto reread = service::userFromJson(written);
    if (!reread) {
        fuzz::broken("a user read back from its own JSON");
    }
    if (service::toJson(*reread) != written) {
        fuzz::broken("a user's JSON is stable over a write-read round trip");
    }
    return 0;
}
