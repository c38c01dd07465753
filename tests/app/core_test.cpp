// Host commands and the window close flow.
#include "app/core.hpp"
#include "app/runtime.hpp"

#include "support/peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>

namespace quibel {
namespace {

using test::app;
namespace json = boost::json;

// Runs one host command through dispatch_command and waits up to test::deadline for its reply. An
// unknown name becomes the error "unknown" and a missing reply the error "no reply", so a test
// fails on an assertion instead of hanging. The promise is held by a shared_ptr copied into the
// callback, so a reply that comes after the wait has given up still finds it alive.
CommandResult call(const Core& core, std::string_view name) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    bool known = dispatch_command(
        core, name, [promise](CommandResult r) { promise->set_value(std::move(r)); },
        std::shared_ptr<AppHandle>(&app(), [](AppHandle*) {}));
    if (!known) return CommandResult{boost::system::in_place_error, "unknown"};
    if (future.wait_for(test::deadline) != std::future_status::ready)
        return CommandResult{boost::system::in_place_error, "no reply"};
    return future.get();
}

// `diagnostics` is declared before `running`, so it is constructed before the core starts and
// destroyed after the core stops.
class HostCommands : public testing::Test, test::FreshApp {
protected:
    test::Diagnostics diagnostics;
    test::RunningCore running{0};
};

TEST_F(HostCommands, FreshStateAndServerStatus) {
    EXPECT_EQ(json::serialize(*call(running.core, "get_proxy_state")),
              R"({"status":false,"ip":null})");
    EXPECT_EQ(json::serialize(*call(running.core, "get_server_status")),
              R"({"port":0,"is_running":true,"error_reason":null})");
}

// With no control-plane client and no relay, the command still succeeds and reports the new
// status. Each undeliverable step writes one diagnostic: first the status event for the WebSocket
// clients, then the shutdown request for relay sessions.
TEST_F(HostCommands, StartWithNobodyListeningStillSwitchesAndReports) {
    auto result = call(running.core, "start_proxy");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_null());
    ASSERT_TRUE(app().wait_for("proxy/status"));
    EXPECT_EQ(json::serialize(app().events_named("proxy/status")[0].payload), R"({"status":true})");
    EXPECT_EQ(json::serialize(*call(running.core, "get_proxy_state")),
              R"({"status":true,"ip":null})");
    auto lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Error while sending event to ws. Probably no quibel-activities client is "
                        "connected. Event: Status(EventContent { action: Set, payload: "
                        "StatusEvent { status: true } }), Error: channel closed");
    EXPECT_EQ(lines[1], "Error while requesting to shutdown websockets. Probably no client is "
                        "connected to a robot. Error: channel closed");
}

// The first read takes the session's opening status message. Each of the three commands then
// yields one status event to the client, in order, and one to the GUI. Each also logs one failed
// shutdown request, because no relay is open.
TEST_F(HostCommands, RepeatedCommandsRepeatEveryEffectInOrder) {
    test::WsClient client{running.port};
    client.read();
    for (const char* name : {"start_proxy", "start_proxy", "stop_proxy"}) ASSERT_TRUE(call(running.core, name));
    for (bool want : {true, true, false})
        EXPECT_EQ(client.read_json().at("payload").at("status"), want);
    auto events = app().events_named("proxy/status");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(json::serialize(events[2].payload), R"({"status":false})");
    EXPECT_EQ(diagnostics.count_containing("Probably no client is connected to a robot"), 3u);
}

TEST_F(HostCommands, RetryWhileRunningIsRefusedAndEmitsNothing) {
    // Waiting for the startup event first means the count of 1 below is that event alone, so the
    // refused retry emitted none.
    ASSERT_TRUE(app().wait_for("server/status"));
    auto result = call(running.core, "retry_start_server");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "server is already running");
    // A fresh connection that still gets its first message shows the server kept listening.
    test::WsClient probe{running.port};
    probe.read();
    EXPECT_EQ(app().events_named("server/status").size(), 1u);
}

TEST_F(HostCommands, CloseAppExitsWithZeroAndUnknownNamesAreNotHandled) {
    // Names match exactly and case counts, so "Start_proxy" is unknown. A null handle is enough
    // here, because an unknown name is refused before anything runs.
    EXPECT_FALSE(dispatch_command(running.core, "set_title", [](CommandResult) {}, nullptr));
    EXPECT_FALSE(dispatch_command(running.core, "Start_proxy", [](CommandResult) {}, nullptr));
    EXPECT_TRUE(call(running.core, "close_app"));
    EXPECT_EQ(app().exit_status(), 0);
}

TEST_F(HostCommands, StopProxyEndsRelaySessionsButTheServerKeepsListening) {
    test::Robot robot;
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot.port()).c_str(), 1);
    running.set_ip(net::ip::make_address("127.0.0.1"));
    running.set_proxy(true);
    test::WsClient relayed{running.port, "/stream"};
    relayed.send("hi");
    EXPECT_EQ(relayed.read(), "hi");
    // Stopping the proxy closes the relayed client connection and the robot's session, yet the
    // server status is unchanged.
    ASSERT_TRUE(call(running.core, "stop_proxy"));
    EXPECT_TRUE(relayed.wait_closed());
    EXPECT_TRUE(robot.wait_for_ws_open_sessions(0));
    EXPECT_EQ(json::serialize(*call(running.core, "get_server_status")),
              R"({"port":0,"is_running":true,"error_reason":null})");
    unsetenv("ROBOT_PORT_LOCALHOST");
}

// While the proxy is off, a close request is not cancelled and emits nothing. While it is on,
// every request is cancelled and emits one "app/close-requested" event with a null payload, so two
// requests give two events. After stopping, requests pass again and the count stays at 2.
TEST(CloseFlow, CancelledWithOneEventPerRequestWhileOnThenCloses) {
    app().reset();
    test::RunningCore running{0, false};
    EXPECT_FALSE(on_close_requested(running.core.proxy_state));
    EXPECT_TRUE(app().events_named("app/close-requested").empty());

    start_proxy(running.core.proxy_state);
    EXPECT_TRUE(on_close_requested(running.core.proxy_state));
    EXPECT_TRUE(on_close_requested(running.core.proxy_state));
    auto events = app().events_named("app/close-requested");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].payload.is_null());

    stop_proxy(running.core.proxy_state);
    EXPECT_FALSE(on_close_requested(running.core.proxy_state));
    EXPECT_EQ(app().events_named("app/close-requested").size(), 2u);
}

} // namespace
} // namespace quibel
