// The token refresh response on any bytes: the token search never fails on shape, and the masked
// form for the log keeps no string of the answer.
#include <nlohmann/json.hpp>

#include "FuzzInput.h"
#include "service/ApiClient.h"

using namespace kelvora;

namespace {

bool onlyMasks(const nlohmann::json& j) {
    if (j.is_string()) {
        return j.get_ref<const std::string&>() == "***";
    }
    if (j.is_structured()) {
        for (const auto& element : j) {
            if (!onlyMasks(element)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = nlohmann::json::parse(fuzz::text(data, size), nullptr, false);
    if (body.is_discarded()) {
        return 0;
    }
    (void)service::findRefreshedTokens(body);
    if (!onlyMasks(service::maskStrings(body))) {
        fuzz::broken("the masked answer keeps a string");
    }
    return 0;
}
