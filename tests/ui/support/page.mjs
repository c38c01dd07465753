import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";
import { startServer } from "./server.mjs";

export const SCREENSHOT_DIR = fileURLToPath(new URL("../../../build/ui-screenshots/", import.meta.url));

const CLOCK_START = Date.UTC(2030, 0, 1);

export const DEFAULT_RESULTS = {
  get_proxy_state: { status: false, ip: null },
  get_server_status: { port: 14115, is_running: true, error_reason: null },
};

// Runs in the page before its own scripts. Stands in for the window's host
// bridge and records what the page asks of it; tests drive it through
// window.__fake. Also records policy violations from the first moment.
function installFake({ bridge, storedLocale }) {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  if (storedLocale !== undefined) localStorage.setItem("quibel-proxy.locale", storedLocale);
  if (!bridge) return;

  const calls = [];
  const handlers = new Map();
  const subscribed = [];
  const unlistened = [];
  const held = new Map();
  const heldListens = [];
  const remember = (name) =>
    new Promise((resolve, reject) => {
      if (!held.has(name)) held.set(name, []);
      held.get(name).push({ resolve, reject });
    });
  const answer = (name) => {
    if (bridge.hold.includes(name)) return remember(name);
    if (Object.hasOwn(bridge.failures, name)) return Promise.reject(bridge.failures[name]);
    return Promise.resolve(bridge.results[name] ?? null);
  };

  window.__fake = {
    calls,
    subscribed,
    unlistened,
    names: () => calls.map((call) => call.name),
    // Delivers an event the way the shell does; false when nobody listens.
    emit(event, payload) {
      const listeners = [...(handlers.get(event) ?? [])];
      for (const handler of listeners) handler({ event, payload });
      return listeners.length > 0;
    },
    settle(name, value = null) {
      held.get(name).shift().resolve(value);
    },
    fail(name, error) {
      held.get(name).shift().reject(error);
    },
    settleListen() {
      heldListens.shift()();
    },
  };

  window.__QUIBEL_HOST__ = {
    invoke(name, args) {
      calls.push({ name, args });
      return answer(name);
    },
    getVersion() {
      calls.push({ name: "getVersion" });
      return answer("getVersion");
    },
    listen(event, handler) {
      calls.push({ name: "listen", event });
      const subscribe = () => {
        subscribed.push(event);
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event).add(handler);
        return () => {
          unlistened.push(event);
          handlers.get(event).delete(handler);
        };
      };
      if (!bridge.holdListen) return Promise.resolve(subscribe());
      return new Promise((resolve) => heldListens.push(() => resolve(subscribe())));
    },
  };
}

// One browser and one loopback server per test file; one fresh context per page.
export async function startSuite() {
  const [browser, server] = await Promise.all([launchChromium(), startServer()]);
  const opened = [];

  async function open({
    bridge = true,
    results = {},
    failures = {},
    hold = [],
    holdListen = false,
    version = "1.0.0",
    locale = "en-US",
    storedLocale,
    viewport = { width: 800, height: 600 },
    clock = false,
    beforeLoad = async () => {},
    readySelector = ".card",
  } = {}) {
    const context = await browser.newContext({ locale, viewport });
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("request", (request) => {
      if (!request.url().startsWith(`${server.url}/`)) problems.push(`outside request: ${request.url()}`);
    });
    const fakeBridge = bridge && {
      results: { ...DEFAULT_RESULTS, getVersion: version, ...results },
      failures,
      hold,
      holdListen,
    };
    await page.addInitScript(installFake, { bridge: fakeBridge, storedLocale });
    if (clock) await page.clock.install({ time: CLOCK_START });
    opened.push({ context, page, problems });
    await beforeLoad(page);
    await page.goto(`${server.url}/`);
    await page.locator(readySelector).waitFor();
    const startHeld = holdListen || ["get_proxy_state", "get_server_status", "getVersion"].some((name) => hold.includes(name));
    const startFails = ["get_proxy_state", "get_server_status"].some((name) => Object.hasOwn(failures, name));
    if (bridge && !startHeld && !startFails && readySelector === ".card") {
      await page.waitForFunction(() => window.__fake.subscribed.length === 5);
    }
    // From here on page timers fire only when the test moves the clock.
    if (clock) await page.clock.pauseAt(CLOCK_START + 60_000);
    page.problems = problems;
    return page;
  }

  // Every page must have run clean: no policy violation, no script error,
  // nothing fetched from outside its own files.
  async function closePages() {
    for (const { context, page, problems } of opened.splice(0)) {
      const violations = page.isClosed() ? [] : await page.evaluate(() => window.__violations ?? []);
      await context.close();
      assert.deepEqual([...violations, ...problems], []);
    }
  }

  async function stop() {
    await closePages();
    await Promise.all([browser.close(), server.close()]);
  }

  return { browser, server, open, closePages, stop };
}

// Polls an assertion until it holds or the deadline passes.
export async function eventually(check, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

export async function screenshot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: `${SCREENSHOT_DIR}${name}.png`, animations: "disabled" });
}
