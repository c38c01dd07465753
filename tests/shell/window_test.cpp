// The real window under Xvfb: the application is started as it ships (plus --automation, so
// that WebKitWebDriver can click its page), and checked from outside: over X, over the
// control plane and through the page.

#include "shell/window_support.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <algorithm>
#include <fstream>
#include <set>

namespace quibel::window_test {
namespace {

// Exact title that find_window and our_windows match; a window of the application with any other
// title is not counted as its window.
constexpr const char* title = "quibel-proxy";
// The page's address after start; the links test checks it again to show that no click moved the
// window to another page.
constexpr const char* start_url = "quibel://app/index.html";
// QUIBEL_ARTIFACTS_DIR must be defined when this file is compiled; save_screenshot writes its PNG
// files into this folder.
const fs::path artifacts = QUIBEL_ARTIFACTS_DIR;

// Key codes of the WebDriver protocol.
const std::string control_key = "\xEE\x80\x89"; // U+E009
// click_with_key takes these in the links test: control with the http link, shift with the mailto
// link, and both clicks must open the link outside.
const std::string shift_key = "\xEE\x80\x88";   // U+E008

// ControlClient::wait_for compares whole messages, so each member must match; status_event(true)
// is {"type":"status","action":"set","payload":{"status":true}}.
json::value status_event(bool on) {
    return {{"type", "status"}, {"action", "set"}, {"payload", {{"status", on}}}};
}

// Strings come back without quotes and other values are serialized: "fr" gives fr, 404 gives "404"
// and null gives "null", so any answer can be compared or printed.
std::string string_of(const json::value& v) {
    return v.is_string() ? std::string{v.as_string()} : json::serialize(v);
}

// Each test gets its own home folder, its own session bus when dbus-daemon starts, a free proxy
// port and an X connection; open() starts the application and the driver, and TearDown stops them.
class WindowTest : public testing::Test {
protected:
    // The bus folder must exist before start is given it; if the bus does not come up, bus_ stays
    // null and no_bus_why_ holds the reason for the skip.
    WindowTest() {
        fs::create_directories(home_.path() / "bus");
        bus_ = SessionBus::start(home_.path() / "bus", no_bus_why_);
    }

    void TearDown() override {
        // The application's logs are printed only for a failed test that started it, and before
        // shut_down, while the child objects still exist.
        if (HasFailure() && app_) {
            std::cerr << "--- application stderr ---\n"
                      << read_text(home_.path() / "app.err") << "--- application stdout ---\n"
                      << read_text(home_.path() / "app.out");
        }
        shut_down();
    }

    // Every XDG folder lies inside the temporary home, so the application neither reads nor writes
    // the user's files; open and launch_again call this, so each copy shares the home, port and
    // bus.
    std::map<std::string, std::string> environment() {
        const auto& h = home_.path();
        return {{"HOME", h.string()},
                {"XDG_DATA_HOME", (h / "data").string()},
                {"XDG_CACHE_HOME", (h / "cache").string()},
                {"XDG_CONFIG_HOME", (h / "config").string()},
                {"XDG_RUNTIME_DIR", (h / "runtime").string()},
                {"QUIBEL_PROXY_PORT", std::to_string(proxy_port_)},
                // A bus of the test's own, or one that is not there: never the user's.
                {"DBUS_SESSION_BUS_ADDRESS",
                 bus_ && use_bus_ ? bus_->address() : "unix:path=" + (h / "no-bus").string()},
                {"GDK_BACKEND", "x11"},
                {"NO_AT_BRIDGE", "1"},
                {"GTK_A11Y", "none"}};
    }

    // Starts the application with a driver attached and waits for its window and page.
    void open(bool automation = true) {
        // The XDG base-directory rules ask for a runtime folder that only its owner can enter,
        // hence the owner-only permissions set next.
        fs::create_directories(home_.path() / "runtime");
        fs::permissions(home_.path() / "runtime", fs::perms::owner_all);
        // free_port only promises the port was free a moment ago; the web view is told to serve
        // its inspector there, and the driver's --target later points at the same address.
        auto inspector = free_port();
        auto env = environment();
        env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
        // Without --automation the web view is expected to refuse a WebDriver session, which
        // AutomationIsRefusedUnlessAskedFor checks.
        std::vector<std::string> argv{QUIBEL_PROXY_EXE};
        if (automation) argv.push_back("--automation");
        // WAYLAND_DISPLAY is removed from the environment so that, with GDK_BACKEND=x11, the
        // window lands on the X server that x_ watches.
        app_ = std::make_unique<Child>(Launch{
            argv, env, {"WAYLAND_DISPLAY"}, home_.path() / "app.out", home_.path() / "app.err"});

        // The comma operator stores the search result in window_ before testing it, so window_
        // holds the window once the wait succeeds.
        ASSERT_TRUE(wait_until([&] {
            return window_ = x_.find_window(app_->pid(), title), window_.has_value();
        })) << "no window titled "
            << title;

        // The driver gets the same environment, but its own port and log files; the wait below
        // only shows that it accepts connections.
        auto driver_port = free_port();
        driver_ = std::make_unique<Child>(
            Launch{{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port),
                    "--target=127.0.0.1:" + std::to_string(inspector)},
                   environment(),
                   {},
                   home_.path() / "driver.out",
                   home_.path() / "driver.err"});
        ASSERT_TRUE(wait_until([&] { return port_accepts(driver_port); })) << "driver not up";
        page_ = std::make_unique<WebDriver>(driver_port);
        // Without automation page_ exists but holds no session, so the caller can try
        // start_session itself and expect a refusal.
        if (!automation) return;

        // The automation server comes up with the web view, a moment after the window.
        std::optional<WebDriverError> refused;
        // start_session is retried until the automation server answers; refused keeps the last
        // refusal so the failure message can say why.
        ASSERT_TRUE(wait_until([&] { return !(refused = page_->start_session()); }))
            << "no WebDriver session: " << refused->error << " " << refused->message;
        // The footer appears only once the page's script has run, so its presence shows that the
        // page started.
        ASSERT_TRUE(page_->wait_for("document.querySelector('.app-footer')")) << "page not started";
        // settle runs only when the page started, so every automated test begins with the page's
        // subscriptions in place.
        settle();
    }

    // Lets the page finish subscribing to events: the bridge answers requests in order, so
    // a chain of requests longer than the page's own ends after it.
    void settle() {
        // The twenty calls run one after another; a rejection is handed to done as a string, so
        // the ASSERT_EQ shows the error instead of 20.
        json::value rounds = page_->execute_async(R"(
            const done = arguments[arguments.length - 1];
            (async () => {
                for (let i = 0; i < 20; i++) await window.__QUIBEL_HOST__.getVersion();
                return 20;
            })().then(done, (e) => done(String(e)));)");
        ASSERT_EQ(rounds, json::value(20));
    }

    // The session ends before the driver stops, and the driver before the application; each
    // pointer is reset and checked, so a second call does nothing.
    void shut_down() {
        if (page_) page_->end_session();
        page_.reset();
        if (driver_) driver_->stop();
        driver_.reset();
        if (app_) app_->stop();
        app_.reset();
        window_.reset();
    }

    // Saves what the window shows once the page has drawn a frame since its last change.
    void save_screenshot(const std::string& name) {
        // The second requestAnimationFrame callback runs only after the frame scheduled by the
        // first was drawn, so the screenshot sees the latest state of the page.
        page_->execute_async(R"(
            const done = arguments[arguments.length - 1];
            requestAnimationFrame(() => requestAnimationFrame(() => done(true)));)");
        // EXPECT rather than ASSERT: a missing screenshot fails the test but lets its other checks
        // run.
        EXPECT_TRUE(screenshot(x_, *window_, artifacts / name)) << name;
    }

    // find and click throw on a driver error; the rethrow names the selector, so the reported
    // failure says which element could not be clicked.
    void click(const std::string& css) {
        try {
            page_->click(page_->find(css));
        } catch (const std::exception& e) {
            throw std::runtime_error("clicking " + css + ": " + e.what());
        }
    }

    // The first toggle button is the "on" one; the wait polls until it is the active one or the
    // deadline passes.
    bool proxy_shown_on() {
        return page_->wait_for("document.querySelector('.toggle-button.toggle-active') === "
                               "document.querySelectorAll('.toggle-button')[0]");
    }

    // The second toggle button is the "off" one; it is active while the proxy is shown off.
    bool proxy_shown_off() {
        return page_->wait_for("document.querySelector('.toggle-button.toggle-active') === "
                               "document.querySelectorAll('.toggle-button')[1]");
    }

    // The confirm button exists only while the close dialog is open, so its presence stands for
    // the dialog.
    bool close_dialog_shown() { return page_->wait_for("document.querySelector('.btn-confirm')"); }

    // Waiting for the button to vanish shows the dialog was closed, not merely that a wait timed
    // out.
    bool close_dialog_hidden() {
        return page_->wait_for("!document.querySelector('.btn-confirm')");
    }

    // What a second launch looks like from outside: its exit status, or nothing if it kept
    // running, and the windows titled like ours on the screen meanwhile.
    std::unique_ptr<Child> launch_again() {
        // Runs without --automation, with the same home, port and bus, and logs to second.out and
        // second.err so the first copy's logs stay apart.
        return std::make_unique<Child>(Launch{{QUIBEL_PROXY_EXE},
                                              environment(),
                                              {"WAYLAND_DISPLAY"},
                                              home_.path() / "second.out",
                                              home_.path() / "second.err"});
    }

    // Pop-ups are left out, so only top-level windows titled like the application's count; the
    // second-launch tests compare these lists.
    std::vector<unsigned long> our_windows() {
        std::vector<unsigned long> found;
        for (const auto& shown : x_.shown_windows())
            if (!shown.override_redirect && shown.title == title) found.push_back(shown.window);
        return found;
    }

    // Counts override-redirect windows, such as menus; the context-menu test compares this count
    // before and after a right click.
    std::size_t shown_popups() {
        auto shown = x_.shown_windows();
        return static_cast<std::size_t>(std::count_if(
            shown.begin(), shown.end(), [](const auto& s) { return s.override_redirect; }));
    }

    // Declared first, so it is destroyed last, after every process started from files inside it.
    TempDir home_;
    std::string no_bus_why_;
    std::unique_ptr<SessionBus> bus_;
    // environment() reads this at each launch, so a test must change it before open().
    bool use_bus_ = true;
    // Every launch in a test uses this port through QUIBEL_PROXY_PORT, and ControlClient connects
    // to it.
    std::uint16_t proxy_port_ = free_port();
    XServer x_;
    std::unique_ptr<Child> app_;
    std::unique_ptr<Child> driver_;
    std::unique_ptr<WebDriver> page_;
    // Set by open() once the window is found; the tests dereference it only after open()
    // succeeded.
    std::optional<unsigned long> window_;
};

// Checks the X window's size, resize hints and decorations, then the page's address, size, styles,
// logo, footer and linked resources, and finally that a SIGTERM ends it with status 0.
TEST_F(WindowTest, OpensTitledSizedWindowShowingTheEmbeddedPage) {
    ASSERT_NO_FATAL_FAILURE(open());
    // The page's inner size must be 800×600 as well, so nothing inside the window takes space from
    // the page.
    EXPECT_EQ(x_.size(*window_), (std::pair{800, 600}));
    EXPECT_TRUE(x_.resizable(*window_));
    EXPECT_FALSE(x_.asks_no_decorations(*window_));

    // Gathers every fact in a single call so that all of them describe the same moment of the
    // page.
    json::value seen = page_->execute(R"(
        const logo = document.querySelector('img.brand-logo');
        const sheet = document.styleSheets[0];
        const linked = [...document.querySelectorAll('[src], link[href]')];
        return {
            href: location.href,
            inner: [innerWidth, innerHeight],
            resources: linked.map((e) => e.src || e.href),
            styled: Boolean(sheet && sheet.cssRules.length > 0),
            logo: logo ? logo.complete && logo.naturalWidth > 0 : false,
            footer: document.querySelector('.app-footer').textContent,
            secure: window.isSecureContext,
        };)");
    const auto& o = seen.as_object();
    EXPECT_EQ(string_of(o.at("href")), start_url);
    EXPECT_EQ(o.at("inner"), (json::array{800, 600}));
    EXPECT_EQ(o.at("styled"), json::value(true)) << "the style sheet did not apply";
    EXPECT_EQ(o.at("logo"), json::value(true)) << "the logo did not load";
    // The footer must carry the version that getVersion reports, "1.0.0".
    EXPECT_NE(string_of(o.at("footer")).find("v1.0.0"), std::string::npos) << o.at("footer");
    EXPECT_EQ(o.at("secure"), json::value(true));
    // Without this an empty list would pass the loop below without checking anything.
    ASSERT_FALSE(o.at("resources").as_array().empty());
    // Each src or href must stay on the application's own scheme; anything else would be loaded
    // from outside the embedded files.
    for (const auto& name : o.at("resources").as_array())
        EXPECT_TRUE(string_of(name).starts_with("quibel://app/"))
            << "linked from elsewhere: " << name;

    // Taken while the window still shows the page, before the session ends.
    save_screenshot("window.png");

    // Ended from outside, the window goes quietly.
    page_->end_session();
    // stop sends SIGTERM first; a death by signal would report 128 + 15 = 143, so 0 means the
    // application ended on its own.
    EXPECT_EQ(app_->stop(), 0);
}

// The window appears with the page already put together, not empty while it loads.
TEST_F(WindowTest, AppearsShowingTheCard) {
    // Started without --automation and without a driver, so only the application's own start
    // decides when the card appears.
    app_ = std::make_unique<Child>(Launch{{QUIBEL_PROXY_EXE},
                                          environment(),
                                          {"WAYLAND_DISPLAY"},
                                          home_.path() / "app.out",
                                          home_.path() / "app.err"});
    // No limit is passed, so the window may take up to the default 20 seconds to appear.
    ASSERT_TRUE(wait_until(
        [&] { return window_ = x_.find_window(app_->pid(), title), window_.has_value(); }));
    // The card's background: the window draws the page within a frame or two of appearing,
    // where it took seconds when the page was loaded only after the window appeared.
    constexpr std::uint32_t card_background = 0xfbfaf8;
    // Only one second is allowed here: more than 100 pixels of the middle row must already show
    // the card's background.
    EXPECT_TRUE(
        wait_until([&] { return x_.middle_row_pixels(*window_, card_background) > 100; }, 1s))
        << "the window showed no card for a second after it appeared";
}

// Fetches good, missing and odd paths from the page's own origin and compares status and content
// type, then checks the index's policy header against the page's inline script.
TEST_F(WindowTest, ServesEmbeddedFilesWithTypesAndPolicyAndNothingElse) {
    ASSERT_NO_FATAL_FAILURE(open());
    // A failed fetch gives the row 'failed' instead of a status, so it fails the status comparison
    // below rather than stopping the script.
    json::value answers = page_->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const paths = ['/index.html', '/style.css', '/app.js', '/favicon.png', '/valid.svg',
                       '/missing.js', '/ui/index.html', '/INDEX.HTML', '/index.html/',
                       '/%2e%2e/%2e%2e/etc/passwd'];
        Promise.all(paths.map((path) => fetch(path).then(
            (r) => [path, r.status, r.headers.get('content-type'),
                    r.headers.get('content-security-policy')],
            (e) => [path, 'failed', String(e), null])))
          .then(done, (e) => done(String(e)));)");
    // Maps each path to its status and content type; the policy is kept only from the index's
    // answer.
    std::map<std::string, std::pair<json::value, std::string>> by_path;
    std::string policy;
    for (const auto& a : answers.as_array()) {
        const auto& row = a.as_array();
        by_path[string_of(row[0])] = {row[1], string_of(row[2])};
        // string_of turns a missing header (null) into "null", which would then fail the policy
        // comparison.
        if (string_of(row[0]) == "/index.html") policy = string_of(row[3]);
    }

    struct Want {
        const char* path;
        int status;
        const char* type;
    };

    // The odd paths test case, a trailing slash, a subfolder and encoded dots: each must give 404,
    // not the index or a file outside.
    for (auto [path, status, type] :
         {Want{"/index.html", 200, "text/html"}, Want{"/style.css", 200, "text/css"},
          Want{"/app.js", 200, "text/javascript"}, Want{"/favicon.png", 200, "image/png"},
          Want{"/valid.svg", 200, "image/svg+xml"}, Want{"/missing.js", 404, nullptr},
          Want{"/ui/index.html", 404, nullptr}, Want{"/INDEX.HTML", 404, nullptr},
          Want{"/index.html/", 404, nullptr}, Want{"/%2e%2e/%2e%2e/etc/passwd", 404, nullptr}}) {
        // operator[] adds a null entry for a path the page did not report, so its status check
        // fails instead of crashing.
        auto& [got_status, got_type] = by_path[path];
        EXPECT_EQ(got_status, json::value(status)) << path;
        // starts_with lets parameters such as a charset follow the type; 404 rows check only the
        // status.
        if (type) {
            EXPECT_TRUE(got_type.starts_with(type)) << path << ": " << got_type;
        }
    }

    // The policy's hash is that of the inline script the page actually carries.
    json::value expected = page_->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const inline = [...document.scripts].filter((s) => !s.src);
        const bytes = new TextEncoder().encode(inline[0].textContent);
        crypto.subtle.digest('SHA-256', bytes).then((digest) => {
            const b64 = btoa(String.fromCharCode(...new Uint8Array(digest)));
            done([inline.length, `default-src 'self'; script-src 'self' 'sha256-${b64}'`]);
        }, (e) => done(String(e)));)");
    // Exactly one inline script must exist, since the policy allows one hash and the check hashes
    // only the first.
    EXPECT_EQ(expected.as_array()[0], json::value(1));
    // The whole header must equal the string built in the page, so any other directive or a second
    // source would fail.
    EXPECT_EQ(policy, string_of(expected.as_array()[1]));
}

// Injects a script from another origin, an inline script and a frame, then checks that the policy
// refused all three and that no request reached the listener.
TEST_F(WindowTest, PolicyRefusesScriptsFromElsewhereAndInjectedInlineScripts) {
    // Created before open so that its port is listening and any request the page let through would
    // be counted.
    CountingListener elsewhere;
    ASSERT_NO_FATAL_FAILURE(open());
    // The frame uses the same origin with frame.html in place of evil.js.
    std::string foreign = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/evil.js";
    // The script waits for the remote script's outcome, then polls up to 200 times 10 ms, two
    // seconds, for three violations before it answers.
    json::value result = page_->execute_async(R"(
        const [foreign, done] = arguments;
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) =>
            violations.push([e.effectiveDirective, e.blockedURI, e.originalPolicy]));
        const remote = document.createElement('script');
        remote.src = foreign;
        const remoteOutcome = new Promise((resolve) => {
            remote.onload = () => resolve('loaded');
            remote.onerror = () => resolve('refused');
        });
        document.head.append(remote);
        const inline = document.createElement('script');
        inline.textContent = 'window.__injected = true;';
        document.head.append(inline);
        const frame = document.createElement('iframe');
        frame.src = foreign.replace('evil.js', 'frame.html');
        document.body.append(frame);
        remoteOutcome.then(async (outcome) => {
            for (let i = 0; i < 200 && violations.length < 3; i++)
                await new Promise((r) => setTimeout(r, 10));
            done({ outcome, injected: window.__injected === true, violations });
        });)",
                                              json::array{json::value(foreign)});
    const auto& o = result.as_object();
    // onerror firing means the browser refused the script; 'loaded' would mean it ran.
    EXPECT_EQ(string_of(o.at("outcome")), "refused");
    EXPECT_EQ(o.at("injected"), json::value(false));
    bool remote_refused = false, inline_refused = false, frame_refused = false;
    for (const auto& v : o.at("violations").as_array()) {
        const auto& row = v.as_array();
        std::string directive = string_of(row[0]);
        std::string blocked = string_of(row[1]);
        // Directive names may carry a suffix such as script-src-elem, hence starts_with rather
        // than equality.
        if (directive.starts_with("script-src") && blocked.starts_with("http://127.0.0.1"))
            remote_refused = true;
        // Browsers report a refused inline script with the blocked URI "inline".
        if (directive.starts_with("script-src") && blocked == "inline") inline_refused = true;
        if (directive == "frame-src" && blocked.starts_with("http://127.0.0.1"))
            frame_refused = true;
    }
    EXPECT_TRUE(remote_refused) << json::serialize(o.at("violations"));
    EXPECT_TRUE(inline_refused) << json::serialize(o.at("violations"));
    EXPECT_TRUE(frame_refused) << json::serialize(o.at("violations"));
    // A refused request must never open a connection, so a count above zero means it still went
    // out.
    EXPECT_EQ(elsewhere.connections(), 0) << "the refused request still left the page";
}

// Tries allowed commands, refused commands, malformed raw messages and bad listen calls through
// the bridge, then checks that nothing refused changed the title or the proxy.
TEST_F(WindowTest, BridgeGrantsHostCommandsVersionAndEventsAndRefusesTheRest) {
    ASSERT_NO_FATAL_FAILURE(open());
    // raw posts to the message handler directly, past the host object's checks, and parses the
    // text the host answers with.
    json::value result = page_->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const host = window.__QUIBEL_HOST__;
        const raw = (message) => window.webkit.messageHandlers.quibel.postMessage(message)
            .then((text) => JSON.parse(text));
        // A request left unanswered is a fault too, reported rather than waited for.
        const outcome = (promise) => Promise.race([
            promise.then((value) => ({ value }), (error) => ({ error })),
            new Promise((resolve) => setTimeout(() => resolve({ unanswered: true }), 5000)),
        ]);
        const cases = {
            version: host.getVersion(),
            server: host.invoke('get_server_status'),
            proxy: host.invoke('get_proxy_state'),
            setTitle: host.invoke('set_title', { title: 'owned' }),
            pluginTitle: host.invoke('plugin:window|set_title', { title: 'owned' }),
            unnamed: host.invoke(''),
            rawKind: raw(JSON.stringify({ kind: 'set_title', title: 'owned' })),
            rawText: raw('start_proxy'),
            rawObject: raw({ kind: 'invoke', name: 'start_proxy' }),
            rawNoName: raw(JSON.stringify({ kind: 'invoke' })),
            badEvent: host.listen('proxy/status"); alert(1', () => {}),
            noHandler: host.listen('proxy/status', 'not a function'),
            unsendable: host.invoke('start_proxy', { n: 1n }),
        };
        Promise.all(Object.entries(cases).map(([k, p]) => outcome(p).then((o) => [k, o])))
          .then((rows) => done(Object.fromEntries(rows)), (e) => done(String(e)));)");
    const auto& o = result.as_object();
    // value gives a pointer to the resolved value, or null when the call was rejected.
    auto value = [&](const char* k) { return o.at(k).as_object().if_contains("value"); };
    // "(no error)" marks a resolved call, so EXPECT_NE on it proves that a rejection came.
    auto error = [&](const char* k) {
        auto* e = o.at(k).as_object().if_contains("error");
        return e ? string_of(*e) : std::string{"(no error)"};
    };
    // Checked first for all cases, so a silent bridge shows up under its own case's name.
    for (const auto& [name, outcome] : o)
        EXPECT_FALSE(outcome.as_object().contains("unanswered")) << name << " was never answered";
    ASSERT_TRUE(value("version"));
    EXPECT_EQ(*value("version"), json::value("1.0.0"));
    ASSERT_TRUE(value("server"));
    // The server must report the port given in QUIBEL_PROXY_PORT and be running.
    EXPECT_EQ(value("server")->as_object().at("port"), json::value(proxy_port_));
    EXPECT_EQ(value("server")->as_object().at("is_running"), json::value(true));
    ASSERT_TRUE(value("proxy"));
    // Nothing has switched the proxy on yet, so the state is off with no address.
    EXPECT_EQ(*value("proxy"), (json::value{{"status", false}, {"ip", nullptr}}));
    EXPECT_EQ(error("setTitle"), "Command set_title not allowed");
    EXPECT_EQ(error("pluginTitle"), "Command plugin:window|set_title not allowed");
    // The empty command name leaves two spaces between the words.
    EXPECT_EQ(error("unnamed"), "Command  not allowed");
    ASSERT_TRUE(value("rawKind"));
    // A raw message of an unknown kind resolves with an error member rather than rejecting.
    EXPECT_EQ(*value("rawKind"), (json::value{{"error", "Request set_title not allowed"}}));
    ASSERT_TRUE(value("rawText"));
    EXPECT_EQ(*value("rawText"), (json::value{{"error", "Malformed request"}}));
    ASSERT_TRUE(value("rawObject"));
    EXPECT_EQ(*value("rawObject"), (json::value{{"error", "Malformed request"}}));
    ASSERT_TRUE(value("rawNoName"));
    EXPECT_EQ(*value("rawNoName"), (json::value{{"error", "Malformed request"}}));
    EXPECT_EQ(error("badEvent"), "Invalid event name");
    EXPECT_NE(error("noHandler"), "(no error)");
    EXPECT_NE(error("unsendable"), "(no error)");

    // Nothing refused had an effect: the title is the same and the proxy still off.
    EXPECT_TRUE(x_.find_window(app_->pid(), title).has_value());
    json::value proxy = page_->execute_async(R"(
        const done = arguments[arguments.length - 1];
        window.__QUIBEL_HOST__.invoke('get_proxy_state').then(done, (e) => done(String(e)));)");
    // Asked again after every refused call, including the refused start_proxy attempts.
    EXPECT_EQ(proxy, (json::value{{"status", false}, {"ip", nullptr}}));
}

// Sends 30 IP events from the control plane, checks a page listener received them once each and in
// order, then unlistens and checks that later events reach only the page's own footer.
TEST_F(WindowTest, EventsFromWorkerThreadsReachListenersInOrderUntilUnlistened) {
    ASSERT_NO_FATAL_FAILURE(open());
    ControlClient client{proxy_port_};
    // listen resolves with an unlisten function, kept on window for the second half of the test.
    page_->execute_async(R"(
        const done = arguments[arguments.length - 1];
        window.__seen = [];
        window.__QUIBEL_HOST__.listen('proxy/ip', (e) => window.__seen.push(e))
            .then((unlisten) => { window.__unlisten = unlisten; done(true); }, (e) => done(String(e)));)");
    constexpr int count = 30;
    for (int i = 1; i <= count; ++i)
        client.send({{"type", "ip"},
                     {"action", "set"},
                     {"payload", {{"ip", "10.0.0." + std::to_string(i)}}}});
    // The count reaching 30 ends the wait; the exact size check below then rules out duplicates.
    ASSERT_TRUE(page_->wait_for("window.__seen.length >= " + std::to_string(count)));
    json::value seen = page_->execute("return window.__seen;");
    ASSERT_EQ(seen.as_array().size(), static_cast<std::size_t>(count));
    // Each event is compared in place, so a swapped pair fails at its own index.
    for (int i = 1; i <= count; ++i) {
        json::value want = {{"event", "proxy/ip"},
                            {"payload", {{"ip", "10.0.0." + std::to_string(i)}}}};
        EXPECT_EQ(seen.as_array()[i - 1], want) << "event " << i;
    }
    // The page's own footer follows the same events.
    EXPECT_TRUE(
        page_->wait_for("document.querySelector('.app-footer').textContent.includes('10.0.0." +
                        std::to_string(count) + "')"));

    // After unlisten nothing more arrives, while the page's own listener still does.
    page_->execute_async(R"(
        const done = arguments[arguments.length - 1];
        window.__unlisten().then(() => done(true), (e) => done(String(e)));)");
    // Once the footer shows this address the event has been delivered, so a listener that stayed
    // subscribed would have grown __seen.
    client.send({{"type", "ip"}, {"action", "set"}, {"payload", {{"ip", "192.168.7.7"}}}});
    ASSERT_TRUE(page_->wait_for(
        "document.querySelector('.app-footer').textContent.includes('192.168.7.7')"));
    EXPECT_EQ(page_->execute("return window.__seen.length;"), json::value(count));
}

// Switching the proxy in the page must send the status to a control-plane client and come back to
// the page as proxy/status.
TEST_F(WindowTest, EnabledReachesControlPlaneClientsAndTheStatusComesBack) {
    ASSERT_NO_FATAL_FAILURE(open());
    ControlClient client{proxy_port_};
    click(".toggle-button:nth-child(1)");
    EXPECT_TRUE(client.wait_for(status_event(true)));
    EXPECT_TRUE(proxy_shown_on()) << "proxy/status did not reach the page";

    click(".toggle-button:nth-child(2)");
    EXPECT_TRUE(client.wait_for(status_event(false)));
    EXPECT_TRUE(proxy_shown_off());
}

// Holds the proxy port before the application starts, checks that the page reports the failure
// with the port, then frees the port and retries.
TEST_F(WindowTest, ServerStatusReachesThePageWhenRetryStartsTheServer) {
    auto blocker = std::make_unique<net::io_context>();
    // The acceptor opens, binds and listens on the port, so the application's server cannot bind
    // it.
    auto taken = std::make_unique<tcp::acceptor>(
        *blocker, tcp::endpoint{net::ip::make_address("127.0.0.1"), proxy_port_});
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(page_->wait_for("document.querySelector('.btn-retry-server')"))
        << "the page did not show the server failure";
    EXPECT_TRUE(page_->wait_for("document.querySelector('.modal-server-error-body').textContent"
                                ".includes('" +
                                std::to_string(proxy_port_) + "')"));

    // Releasing the acceptor frees the port before the retry is clicked.
    taken.reset();
    click(".btn-retry-server");
    // The extra operands are evaluated only when the expectation fails, to show the host's status
    // and the page's text.
    EXPECT_TRUE(page_->wait_for("!document.querySelector('.btn-retry-server')"))
        << "server/status did not reach the page; the host says " << page_->execute_async(R"(
            const done = arguments[arguments.length - 1];
            window.__QUIBEL_HOST__.invoke('get_server_status').then(done, (e) => done(String(e)));)")
        << " and the page shows " << page_->execute("return document.body.innerText;");
    // The retried server must now accept connections on the port.
    EXPECT_TRUE(port_accepts(proxy_port_));
}

// With the proxy on, a close request must open a dialog and keep the window; cancelling restores
// the state, and confirming ends the application with status 0.
TEST_F(WindowTest, CloseWithProxyOnKeepsWindowAndAsksThenConfirmEndsWithZero) {
    ASSERT_NO_FATAL_FAILURE(open());
    click(".toggle-button:nth-child(1)");
    ASSERT_TRUE(proxy_shown_on());

    // Sent the way a window manager asks a client to close, not by killing the process.
    x_.request_close(*window_);
    ASSERT_TRUE(close_dialog_shown());
    EXPECT_TRUE(x_.window_exists(*window_));
    EXPECT_TRUE(app_->running());
    save_screenshot("close-dialog.png");

    // Each request asks again; cancelling keeps everything as it was.
    click(".btn-cancel");
    ASSERT_TRUE(close_dialog_hidden());
    x_.request_close(*window_);
    ASSERT_TRUE(close_dialog_shown());
    EXPECT_TRUE(app_->running());

    // The application may end before the driver hears back from the click.
    try {
        click(".btn-confirm");
    } catch (const std::exception&) {
    }
    // wait_exit returns nothing if the application is still running at the deadline, which also
    // fails this comparison.
    EXPECT_EQ(app_->wait_exit(), std::optional<int>{0});
    EXPECT_FALSE(x_.window_exists(*window_));
}

// With the proxy off, a close request ends the application at once, with no dialog.
TEST_F(WindowTest, CloseWithProxyOffEndsTheApplicationWithZero) {
    ASSERT_NO_FATAL_FAILURE(open());
    x_.request_close(*window_);
    EXPECT_EQ(app_->wait_exit(), std::optional<int>{0});
    EXPECT_FALSE(x_.window_exists(*window_));
}

// After the dialog was cancelled and the proxy switched off, the next close request must end the
// application without asking.
TEST_F(WindowTest, CloseAfterSwitchingTheProxyOffNoLongerAsks) {
    ASSERT_NO_FATAL_FAILURE(open());
    click(".toggle-button:nth-child(1)");
    ASSERT_TRUE(proxy_shown_on());
    x_.request_close(*window_);
    ASSERT_TRUE(close_dialog_shown());
    click(".btn-cancel");
    ASSERT_TRUE(close_dialog_hidden());
    click(".toggle-button:nth-child(2)");
    ASSERT_TRUE(proxy_shown_off());

    x_.request_close(*window_);
    EXPECT_EQ(app_->wait_exit(), std::optional<int>{0});
}

// Chooses French, restarts the application with the same home and checks the choice and text
// return, then checks the locale file is the only one the run kept.
TEST_F(WindowTest, LanguageChoiceSurvivesARestart) {
    ASSERT_NO_FATAL_FAILURE(open());
    // Clicking the option element selects it; the page is expected to switch its language.
    click(".language-select option[value='fr']");
    ASSERT_TRUE(page_->wait_for("document.documentElement.lang === 'fr'"));
    std::string french =
        string_of(page_->execute("return document.querySelector('.subtitle').textContent;"));
    x_.request_close(*window_);
    ASSERT_EQ(app_->wait_exit(), std::optional<int>{0});
    // The first copy already ended; shut_down still stops the driver and clears the pointers so
    // open() can start again.
    shut_down();

    // A second open() starts a new driver and session on the same home folder.
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(page_->wait_for("document.documentElement.lang === 'fr'"));
    EXPECT_EQ(string_of(page_->execute("return document.querySelector('.subtitle').textContent;")),
              french);
    EXPECT_EQ(page_->execute("return localStorage.getItem('quibel-proxy.locale');"),
              json::value("fr"));

    // The choice is the one file kept: the web view writes no cache, storage or salt files.
    x_.request_close(*window_);
    ASSERT_EQ(app_->wait_exit(), std::optional<int>{0});
    std::set<std::string> kept;
    // A folder the application never created is skipped; each regular file inside the three others
    // is collected by its path relative to the home.
    for (const char* folder : {"data", "cache", "config"}) {
        if (!fs::exists(home_.path() / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(home_.path() / folder)) {
            auto relative = fs::relative(entry.path(), home_.path()).string();
            // Mesa's own cache of compiled shaders belongs to the graphics driver.
            if (entry.is_regular_file() && relative.find("mesa_shader_cache") == std::string::npos)
                kept.insert(relative);
        }
    }
    // Anything else written into the home's data, cache or config folders makes this comparison
    // fail.
    EXPECT_EQ(kept, (std::set<std::string>{"data/quibel-proxy/locale"}));
    // The stored value ends with a newline.
    EXPECT_EQ(read_text(home_.path() / "data" / "quibel-proxy" / "locale"), "fr\n");
}

// Sends five store requests straight to the bridge, checks which the host refuses, and checks the
// one it accepts is written to the locale file.
TEST_F(WindowTest, StoredLanguageIsCheckedBeforeTheHostKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(open());
    json::value result = page_->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const raw = (message) => window.webkit.messageHandlers.quibel.postMessage(JSON.stringify(message))
            .then((text) => JSON.parse(text));
        Promise.all([
            raw({ kind: 'store', key: 'other', value: 'fr' }),
            raw({ kind: 'store', key: 'quibel-proxy.locale', value: '"); alert(1); ("' }),
            raw({ kind: 'store', key: 'quibel-proxy.locale', value: 'x'.repeat(36) }),
            raw({ kind: 'store', key: 'quibel-proxy.locale' }),
            raw({ kind: 'store', key: 'quibel-proxy.locale', value: 'fr-CA' }),
        ]).then(done, (e) => done(String(e)));)");
    // On a rejection done receives a string, so the check stops before indexing it as an array.
    ASSERT_TRUE(result.is_array()) << result;
    const auto& answers = result.as_array();
    // Answers come in the order of the requests, since Promise.all keeps it.
    EXPECT_EQ(answers[0], (json::value{{"error", "Only quibel-proxy.locale is kept"}}));
    EXPECT_EQ(answers[1], (json::value{{"error", "Invalid value"}}));
    EXPECT_EQ(answers[2], (json::value{{"error", "Invalid value"}}));
    EXPECT_EQ(answers[3], (json::value{{"error", "Invalid value"}}));
    EXPECT_EQ(answers[4], (json::value{{"ok", nullptr}}));
    // The accepted value replaced nothing else: the file holds exactly fr-CA and a newline.
    EXPECT_EQ(read_text(home_.path() / "data" / "quibel-proxy" / "locale"), "fr-CA\n");
}

// With a shared session bus, a second launch must hand over to the running copy, which shows its
// hidden window again, and then end with status 0.
TEST_F(WindowTest, SecondLaunchBringsTheWindowForwardAndEndsWithZero) {
    if (!bus_) GTEST_SKIP() << "needs a session bus: " << no_bus_why_;
    ASSERT_NO_FATAL_FAILURE(open());
    // Taken off the screen, as when minimised; the second launch must bring it back.
    x_.unmap(*window_);
    // Waits until no top-level window with the title is shown, so a window shown later must have
    // been brought back.
    ASSERT_TRUE(wait_until([&] { return our_windows().empty(); }));

    auto second = launch_again();
    // The second copy's stderr is printed with a failure, to show why it ran on or ended
    // otherwise.
    EXPECT_EQ(second->wait_exit(), std::optional<int>{0}) << read_text(home_.path() / "second.err");
    EXPECT_NE(read_text(home_.path() / "second.err").find("already running"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return our_windows().size() == 1; }))
        << "the running copy did not show its window again";
    // The window shown must be the first copy's own window, not a new one.
    EXPECT_EQ(our_windows(), std::vector<unsigned long>{*window_});
    EXPECT_TRUE(app_->running());
    EXPECT_TRUE(page_->wait_for("document.querySelector('.card')"));
    // The running copy's server was not disturbed: the page shows no retry button.
    EXPECT_FALSE(
        page_->execute("return Boolean(document.querySelector('.btn-retry-server'));").as_bool());
}

// Without a bus the copies cannot find each other, so the second one runs and shows its own
// window.
TEST_F(WindowTest, WithoutSessionBusEachLaunchOpensItsOwnWindow) {
    // Set before open, so both copies get the address of a bus that does not exist.
    use_bus_ = false;
    ASSERT_NO_FATAL_FAILURE(open());
    auto second = launch_again();
    // The second copy finds the port taken by the first, and says so in its own window.
    ASSERT_TRUE(wait_until([&] { return x_.find_window(second->pid(), title).has_value(); }))
        << read_text(home_.path() / "second.err");
    EXPECT_TRUE(second->running());
    EXPECT_TRUE(app_->running());
    // Two top-level windows titled like the application's, one for each copy.
    EXPECT_EQ(our_windows().size(), 2u);
    // The second copy, stopped by SIGTERM, must still end with status 0.
    EXPECT_EQ(second->stop(), 0);
}

// Checks that a right click reaches the page without showing a menu, and that reload and zoom keys
// neither reload nor zoom the page.
TEST_F(WindowTest, ContextMenuAndReloadKeysDoNothing) {
    ASSERT_NO_FATAL_FAILURE(open());
    // The marker lives only in this page's window object, so a reload would remove it.
    page_->execute(R"(
        window.__marker = true;
        window.__keys = [];
        window.__menus = 0;
        addEventListener('keydown', (e) => window.__keys.push(e.key));
        addEventListener('contextmenu', () => { window.__menus += 1; });
        return true;)");
    // A click on the page's background gives it the keyboard.
    x_.click(*window_, 20, 20, 1);
    // The pop-up count is taken after the left click, so only pop-ups opened by the right click
    // raise it.
    std::size_t popups = shown_popups();
    x_.click(*window_, 20, 20, 3);
    ASSERT_TRUE(page_->wait_for("window.__menus === 1")) << "the right click did not arrive";
    // A menu would show within a moment of the click; this is a generous moment.
    EXPECT_FALSE(wait_until([&] { return shown_popups() > popups; }, 2s)) << "a menu showed";

    // F5 and the Control+R forms reload, and Control with =, - or keypad + zooms.
    const std::vector<std::pair<unsigned long, std::vector<unsigned long>>> keys = {
        {XK_F5, {}},
        {XK_r, {XK_Control_L}},
        {XK_r, {XK_Control_L, XK_Shift_L}},
        {XK_F5, {XK_Control_L}},
        {XK_equal, {XK_Control_L}},
        {XK_minus, {XK_Control_L}},
        {XK_KP_Add, {XK_Control_L}},
    };
    for (const auto& [key, modifiers] : keys)
        x_.press_key(key, modifiers);
    // Keys arrive in order: once this one is seen, the ones before it were handled.
    x_.press_key(XK_a);
    ASSERT_TRUE(page_->wait_for("window.__keys.includes('a')")) << "the keys did not arrive";
    // Any reload or zoom request the keys caused is given time to act before the state is read.
    settle();
    json::value seen = page_->execute(
        "return { marker: window.__marker === true, width: innerWidth, ratio: devicePixelRatio };");
    // An unchanged width of 800 and a ratio of 1 show that nothing zoomed the page.
    EXPECT_EQ(seen, (json::value{{"marker", true}, {"width", 800}, {"ratio", 1}}))
        << "the page was loaded again or zoomed";
    EXPECT_EQ(shown_popups(), popups);
}

// Registers a test handler for http, https, mailto and tel, clicks links of several kinds, and
// checks exactly the four expected ones were handed outside while the window stayed on its page.
TEST_F(WindowTest, LinksOpenOutsideOnlyWhenAskedAndTheWindowStaysOnItsPage) {
    // A default handler for the four schemes that writes down what it was given.
    const auto& h = home_.path();
    // Written before open, so the application finds the handler in its data and config folders.
    fs::create_directories(h / "data" / "applications");
    fs::create_directories(h / "config");
    fs::path opened = h / "opened.txt";
    fs::path opener = h / "opener.sh";
    // The script appends its first argument as one line; the path is single-quoted for the shell.
    std::ofstream{opener} << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    // owner_all includes the execute bit the desktop entry needs to run the script.
    fs::permissions(opener, fs::perms::owner_all);
    std::ofstream{h / "data" / "applications" / "test-opener.desktop"}
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << opener.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
           "x-scheme-handler/tel;\n";
    std::ofstream{h / "config" / "mimeapps.list"}
        << "[Default Applications]\nx-scheme-handler/http=test-opener.desktop\n"
           "x-scheme-handler/https=test-opener.desktop\nx-scheme-handler/"
           "mailto=test-opener.desktop\n"
           "x-scheme-handler/tel=test-opener.desktop\n";

    ASSERT_NO_FATAL_FAILURE(open());
    // The links are placed on top of everything so that the driver's clicks reach them;
    // window.open is expected to hand nothing outside.
    page_->execute(R"(
        for (const [id, href, target] of [
            ['plain', 'https://robot.invalid/plain', ''],
            ['file', 'file:///etc/hostname', '_blank'],
            ['js', 'javascript:void(0)', '_blank'],
            ['blank', 'https://robot.invalid/blank', '_blank'],
            ['ctrl', 'http://robot.invalid/ctrl', ''],
            ['mail', 'mailto:someone@robot.invalid', ''],
            ['tel', 'tel:+33123456789', '_blank'],
        ]) {
            const a = document.createElement('a');
            a.id = id; a.href = href; a.textContent = id;
            if (target) a.target = target;
            a.style = 'display:block;position:relative;z-index:99999;font-size:20px';
            document.body.prepend(a);
        }
        window.open('https://robot.invalid/scripted');
        return true;)");
    // The links clicked before #blank must not open: any line they wrote would come first and fail
    // the final comparison.
    click("#plain");
    click("#file");
    click("#js");
    // Reads the handler's file again at each call, one entry per line.
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in{read_text(opened)};
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    };
    click("#blank");
    // Each wait needs one more line, so the four openings are checked one at a time in order.
    ASSERT_TRUE(wait_until([&] { return lines().size() >= 1; })) << "target=_blank did not open";
    page_->click_with_key(page_->find("#ctrl"), control_key);
    ASSERT_TRUE(wait_until([&] { return lines().size() >= 2; })) << "Ctrl+click did not open";
    page_->click_with_key(page_->find("#mail"), shift_key);
    ASSERT_TRUE(wait_until([&] { return lines().size() >= 3; })) << "Shift+click did not open";
    click("#tel");
    ASSERT_TRUE(wait_until([&] { return lines().size() >= 4; })) << "tel: did not open";

    // Exactly these four lines in this order: nothing from the plain, file, javascript or scripted
    // openings.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"https://robot.invalid/blank", "http://robot.invalid/ctrl",
                                        "mailto:someone@robot.invalid", "tel:+33123456789"}));
    // The window still shows the start page, so no click moved it to another address.
    EXPECT_EQ(string_of(page_->execute("return location.href;")), start_url);
    EXPECT_TRUE(x_.find_window(app_->pid(), title).has_value());
}

// Without --automation the driver can reach the application, but no session may start.
TEST_F(WindowTest, AutomationIsRefusedUnlessAskedFor) {
    ASSERT_NO_FATAL_FAILURE(open(false));
    // The driver reaches the application but gets no session: refused, or never answered.
    auto refused = page_->start_session(10s);
    EXPECT_TRUE(refused.has_value()) << "a WebDriver session drove a window that did not allow it";
    EXPECT_TRUE(app_->running());
}

// Started without a display the application says so and keeps serving, headless.
TEST(WindowStartup, WithoutDisplayRunsHeadlessAndSaysSo) {
    // No display, no XDG folders, only HOME and the port; the application is given a stdin pipe to
    // send it a command.
    TempDir home;
    auto port = free_port();
    Child app{Launch{{QUIBEL_PROXY_EXE},
                     {{"QUIBEL_PROXY_PORT", std::to_string(port)}, {"HOME", home.path().string()}},
                     {"DISPLAY", "WAYLAND_DISPLAY"},
                     home.path() / "out",
                     home.path() / "err",
                     true}};
    // The listening port is the sign that the server started without a window.
    ASSERT_TRUE(wait_until([&] { return port_accepts(port); }));
    // Sent as one line on stdin; the answer is expected on stdout as JSON with a "command" member.
    app.write_stdin("get_server_status\n");
    ASSERT_TRUE(wait_until(
        [&] { return read_text(home.path() / "out").find("\"command\"") != std::string::npos; }));
    // Checked once the answer has come, so the running state is read from a complete output.
    EXPECT_NE(read_text(home.path() / "out").find("\"is_running\":true"), std::string::npos);
    EXPECT_NE(read_text(home.path() / "err").find("running headless"), std::string::npos)
        << read_text(home.path() / "err");
    // SIGTERM must end the headless application with status 0 as well.
    EXPECT_EQ(app.stop(), 0);
}

TEST(WindowStartup, HelpAndVersionNeedNoDisplay) {
    TempDir home;
    // Each option must exit with status 0 and print the application's name with no display set.
    for (const char* option : {"--help", "--version"}) {
        Child app{Launch{{QUIBEL_PROXY_EXE, option},
                         {},
                         {"DISPLAY", "WAYLAND_DISPLAY"},
                         home.path() / "out",
                         home.path() / "err"}};
        EXPECT_EQ(app.wait_exit(), std::optional<int>{0}) << option;
        EXPECT_NE(read_text(home.path() / "out").find("quibel-proxy"), std::string::npos) << option;
    }
}

} // namespace
} // namespace quibel::window_test
