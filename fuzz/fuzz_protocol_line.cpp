// The headless host's protocol lines on any bytes: every line decodes to one kind, and an invalid
// line always carries its answer text.
#include "FuzzInput.h"
#include "app/ProtocolLine.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const app::ProtocolLine line = app::parseProtocolLine(fuzz::text(data, size));
    if (line.kind == app::ProtocolLine::Kind::Invalid && line.error.empty()) {
        fuzz::broken("an invalid line has an answer text");
    }
    if (line.kind == app::ProtocolLine::Kind::Command) {
        (void)line.args.dump();
    }
    return 0;
}
