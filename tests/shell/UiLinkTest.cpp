/*
 * Tests the parts that carry events and messages between the app and a window process. PageBacklog
 * keeps, for each window label, the newest pending event of each kept name, so a page that loads
 * later can catch up. ui::start builds the message that hands a window process its config, windows
 * and held events, and ui::readStart reads it back. UiLink sends JSON objects as newline-ended
 * lines over a socket, driven by the default GLib main context. LinkPair joins two links, or one
 * link and a raw descriptor, on the two ends of a socketpair, and runUntil spins that context
 * until a condition holds or ten seconds pass.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/PageBacklog.h"
#include "shell/UiLink.h"
#include "shell/UiProtocol.h"

namespace kelvora::shell {
namespace {

using Names = std::vector<std::string>;

// Renders each event as its name, "=", and the compact JSON of its payload, so one vector
// comparison checks both the order and the payloads.
Names namesOf(const std::vector<bridge::HeldEvent>& events) {
    Names out;
    for (const auto& e : events) {
        out.push_back(e.name + "=" + e.payload.dump());
    }
    return out;
}

TEST(PageBacklog, KeepsTheNewestOfWhatANewPageNeedsInTheOrderEmitted) {
    // Every add goes to each label given here, so both windows should end up with the same list.
    PageBacklog backlog({"main", "idle"});
    backlog.add("time-update", "00:00:01");
    backlog.add("request-login", nullptr);  // a new page asks for itself
    backlog.add("internal:tick", 1);        // never for pages
    backlog.add("user-updated", 1);
    // This replaces the first time-update and moves it behind user-updated, so the result is
    // ordered by each name's newest emission: user-updated, then time-update.
    backlog.add("time-update", "00:00:02");
    const auto taken = backlog.take();
    ASSERT_EQ(taken.size(), 2U);
    EXPECT_EQ(namesOf(taken.at("main")), (Names{"user-updated=1", "time-update=\"00:00:02\""}));
    EXPECT_EQ(namesOf(taken.at("idle")), namesOf(taken.at("main")));
    EXPECT_TRUE(backlog.take().empty()) << "taken once";
}

TEST(PageBacklog, WhatAnEndingProcessHandsBackIsOlderThanWhatCameSinceItWasAskedToEnd) {
    PageBacklog backlog({"main", "idle"});
    // Marks the moment the ending process was asked to stop; anything added after this point is
    // newer than whatever that process hands back.
    backlog.markEnd();
    // Emitted while the process ended: it never saw these.
    backlog.add("time-update", "00:00:09");
    backlog.add("limit-warning", 2);
    // What it hands back afterwards was emitted before.
    backlog.handedOver("main", {{"time-update", "00:00:08"}, {"user-updated", 1}, {"limit-warning", 1}});
    backlog.handedOver("gone", {{"user-updated", 1}});  // a window no longer there
    const auto taken = backlog.take();
    EXPECT_EQ(namesOf(taken.at("main")),
              (Names{"user-updated=1", "time-update=\"00:00:09\"", "limit-warning=2"}));
    // idle handed nothing back, so it holds only what was added after markEnd.
    EXPECT_EQ(namesOf(taken.at("idle")), (Names{"time-update=\"00:00:09\"", "limit-warning=2"}));
    EXPECT_EQ(taken.count("gone"), 0U);

    // A window lost for good keeps nothing.
    backlog.remove("idle");
    // After remove, this add goes only to "main", and no list is kept for "idle" any more.
    backlog.add("user-updated", 2);
    EXPECT_EQ(backlog.take().count("idle"), 0U);
}

TEST(UiProtocol, TheStartMessageCarriesTheWindowsAndTheirEvents) {
    // Only the fields checked below (version, automation, placement file, grace seconds) are
    // asserted after the round trip.
    WindowHostConfig config{"1.2.3", "http://127.0.0.1:1", "", true, "/tmp/places", 7};
    WindowSettings main{"main", "/", "Kelvora", 920, 800, true, false, true, true, true, 400, 300};
    // The title contains the byte 0xFF, which is not valid UTF-8, so the replace handler used
    // below is what lets the message be dumped at all.
    WindowSettings idle{"idle", "/idle", "Idle \xff", 500, 300, false, true, false, false, false, 0, 0};
    const ui::HeldByWindow held{{"main", {{"time-update", "00:00:01"}, {"user-updated", {{"id", 1}}}}}};
    // As it goes over the link.
    const auto message = nlohmann::ordered_json::parse(
        ui::start(config, {main, idle}, held, true)
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    const auto start = ui::readStart(message);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->config.version, "1.2.3");
    EXPECT_TRUE(start->config.automation);
    EXPECT_EQ(start->config.placementFile, "/tmp/places");
    EXPECT_EQ(start->config.pageGraceSeconds, 7U);
    ASSERT_EQ(start->windows.size(), 2U);
    EXPECT_EQ(start->windows[0].minWidth, 400);
    EXPECT_TRUE(start->windows[0].resizable);
    EXPECT_FALSE(start->windows[0].visibleAtStart) << "the app says what is shown";
    EXPECT_TRUE(start->windows[1].centred);
    EXPECT_FALSE(start->windows[1].closable);
    EXPECT_EQ(start->windows[1].title, "Idle \xef\xbf\xbd") << "invalid UTF-8 replaced";
    EXPECT_EQ(namesOf(start->held.at("main")),
              (Names{"time-update=\"00:00:01\"", "user-updated={\"id\":1}"}));
    // This comes from the final true passed to ui::start.
    EXPECT_TRUE(start->loadEngine);

    // readStart gives no value for a window entry that lacks a label, and none for a message whose
    // "t" is not "start".
    EXPECT_FALSE(ui::readStart({{"t", "start"}, {"windows", {{{"path", "/"}}}}}))
        << "a window without a label";
    EXPECT_FALSE(ui::readStart({{"t", "window"}}));
    // Each action's name must map back to the same action; an unknown name maps to an empty
    // optional.
    for (auto action : {ports::WindowAction::Show, ports::WindowAction::Hide, ports::WindowAction::Focus,
                        ports::WindowAction::Unminimize}) {
        EXPECT_EQ(ui::actionNamed(ui::actionName(action)), action);
    }
    EXPECT_FALSE(ui::actionNamed("maximize"));
}

/// Both ends of a real socket, each a link on the default main context.
struct LinkPair {
    // Messages that arrived at each end, in arrival order, and flags that the close callbacks set.
    std::vector<nlohmann::ordered_json> atA, atB;
    bool closedA = false, closedB = false;
    std::unique_ptr<UiLink> a, b;
    int rawB = -1;

    // With rawSecondEnd, the second end stays a plain descriptor, so a test can write arbitrary
    // bytes to link a or read its output directly.
    explicit LinkPair(bool rawSecondEnd = false) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        a = std::make_unique<UiLink>(
            ends[0], [this](const auto& m) { atA.push_back(m); }, [this] { closedA = true; });
        if (rawSecondEnd) {
            rawB = ends[1];
        } else {
            b = std::make_unique<UiLink>(
                ends[1], [this](const auto& m) { atB.push_back(m); }, [this] { closedB = true; });
        }
    }
    ~LinkPair() {
        // rawB is -1 once a test has closed the raw end itself, which keeps this from closing it
        // twice.
        if (rawB >= 0) {
            ::close(rawB);
        }
    }
    template <typename Done>
    void runUntil(Done done) {
        // The deadline is ten seconds on the monotonic clock, so a stuck link fails the test
        // instead of hanging it.
        const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done() && g_get_monotonic_time() < until) {
            // A blocking iteration waits for a socket watch to become ready and then dispatches
            // it; the read and write callbacks of both links run here.
            g_main_context_iteration(nullptr, TRUE);
        }
        // Checked again after the loop, so a deadline that passes is reported as a failure.
        ASSERT_TRUE(done()) << "timed out";
    }
};

TEST(UiLink, MessagesArriveWholeAndInOrderEvenWhenTheSocketIsFull) {
    LinkPair pair;
    // Far more than a socket buffer holds: the writer queues and goes on once the reader drains.
    const std::string big(3 << 20, 'x');
    for (int i = 0; i < 5; ++i) {
        pair.a->send({{"n", i}, {"big", big}});
    }
    pair.b->send({{"n", "back"}});
    pair.runUntil([&] { return pair.atB.size() == 5 && pair.atA.size() == 1; });
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pair.atB[i]["n"], i);
        EXPECT_EQ(pair.atB[i]["big"].get<std::string>().size(), big.size());
    }
    EXPECT_EQ(pair.atA[0]["n"], "back");
}

TEST(UiLink, ALineThatIsNoMessageIsDroppedAndTheEndOfTheOtherSideIsTold) {
    LinkPair pair(true);
    // The first line is not JSON, the second is JSON but not an object, the third is the only
    // message, and the last line has no newline.
    const std::string lines = "not json\n[1,2]\n{\"t\":\"idle\"}\n{\"t\":\"par";
    ASSERT_EQ(::write(pair.rawB, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    pair.runUntil([&] { return pair.atA.size() == 1; });
    EXPECT_EQ(pair.atA[0]["t"], "idle");
    ::close(pair.rawB);
    pair.rawB = -1;
    pair.runUntil([&] { return pair.closedA; });
    EXPECT_EQ(pair.atA.size(), 1U) << "a partial last line is no message";
    EXPECT_FALSE(pair.a->open());
    pair.a->send({{"t", "exit"}});  // nothing happens once closed
}

TEST(UiLink, FlushWritesWhatIsQueuedBeforeTheProcessEnds) {
    LinkPair pair(true);
    const std::string big(2 << 20, 'y');
    std::string got;
    // The 2 MiB message does not fit in the socket's buffer, so flush() can only finish while this
    // thread drains the other end. The thread stops at the first read that ends in a newline, or
    // when read fails or returns zero.
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n = 0;
        while ((got.empty() || got.back() != '\n') && (n = ::read(pair.rawB, buffer, sizeof buffer)) > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    pair.a->send({{"t", "handover"}, {"big", big}});
    pair.a->flush();  // no main loop runs: flush() alone gets it all out
    reader.join();
    // The trailing newline is whitespace to the JSON parser, so the whole line parses as one
    // object.
    const auto message = nlohmann::ordered_json::parse(got);
    EXPECT_EQ(message["big"].get<std::string>().size(), big.size());
}

}  // namespace
}  // namespace kelvora::shell
