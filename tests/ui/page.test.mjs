import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { eventually, startSuite } from "./support/page.mjs";

const NOTICE_EN = (code) =>
  `Please verify your wifi connection and stability. Quibel Proxy failed to connect to Quibel Activities. (code: ${code})`;

let suite;
before(async () => {
  suite = await startSuite();
});
afterEach(() => suite.closePages());
after(() => suite.stop());

const fake = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__fake)));
const commands = (page) => page.evaluate(() => window.__fake.names());
const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const text = (page, selector) => page.locator(selector).textContent();
const count = (page, selector) => page.locator(selector).count();

// What a person sees of the switch, read in one go.
function switchLook(page) {
  return page.evaluate(() => {
    const [enable, disable] = document.querySelectorAll(".toggle-button");
    return {
      status: document.querySelector(".status-text").textContent,
      icon: document.querySelector(".status-icon img").getAttribute("src"),
      enablePressed: enable.getAttribute("aria-pressed"),
      enableActive: enable.classList.contains("toggle-active"),
      disablePressed: disable.getAttribute("aria-pressed"),
      disableActive: disable.classList.contains("toggle-active"),
    };
  });
}

const LOOK_ON = {
  status: "The proxy is enabled",
  icon: "/valid.svg",
  enablePressed: "true",
  enableActive: true,
  disablePressed: "false",
  disableActive: false,
};
const LOOK_OFF = {
  status: "The proxy is disabled",
  icon: "/incorrect.svg",
  enablePressed: "false",
  enableActive: false,
  disablePressed: "true",
  disableActive: true,
};

describe("start-up", () => {
  test("asks three things at once, then subscribes to five events one after the other", async () => {
    const page = await suite.open({
      hold: ["get_proxy_state", "get_server_status", "getVersion"],
      holdListen: true,
      results: {},
    });
    await eventually(async () =>
      assert.deepEqual(await commands(page), ["get_proxy_state", "get_server_status", "getVersion"]),
    );
    const args = await page.evaluate(() => window.__fake.calls.slice(0, 2).map((call) => call.args));
    assert.deepEqual(args, [{}, {}]);

    await page.evaluate(() => {
      window.__fake.settle("get_proxy_state", { status: true, ip: "192.168.1.20" });
      window.__fake.settle("get_server_status", { port: 14115, is_running: true, error_reason: null });
    });
    // Nothing is listened to before all three have answered.
    assert.deepEqual((await fake(page)).calls.filter((call) => call.name === "listen"), []);
    await page.evaluate(() => window.__fake.settle("getVersion", "1.0.0"));

    const order = ["proxy/status", "proxy/ip", "proxy/errors", "app/close-requested", "server/status"];
    for (let i = 0; i < order.length; i++) {
      await eventually(async () => {
        const listens = (await fake(page)).calls.filter((call) => call.name === "listen");
        assert.deepEqual(listens.map((call) => call.event), order.slice(0, i + 1));
      });
      await page.evaluate(() => window.__fake.settleListen());
    }
    await eventually(async () => assert.deepEqual((await fake(page)).subscribed, order));

    assert.deepEqual(await switchLook(page), LOOK_ON);
    assert.equal(await text(page, ".app-footer"), "Robot IP: 192.168.1.20v1.0.0");
    assert.equal(await page.locator(".app-footer span").nth(1).getAttribute("aria-label"), "Application version 1.0.0");
  });

  const failures = [
    { name: "a failing proxy query", failures: { get_proxy_state: "no state" }, listens: false, footer: null },
    { name: "a failing server query", failures: { get_server_status: "no status" }, listens: false, footer: null },
    { name: "a failing version query", failures: { getVersion: "no version" }, listens: true, footer: "Robot IP: 10.0.0.5" },
  ];
  for (const { name, failures: failing, listens, footer } of failures) {
    test(`after ${name}`, async () => {
      const page = await suite.open({
        failures: failing,
        results: {
          get_proxy_state: { status: true, ip: "10.0.0.5" },
          get_server_status: { port: 14115, is_running: false, error_reason: "port_already_in_use" },
        },
      });
      await eventually(async () => assert.equal((await commands(page)).length >= 3, true));
      if (listens) {
        assert.deepEqual(await switchLook(page), LOOK_ON);
        assert.equal(await count(page, ".modal-server-error"), 1);
      } else {
        // The initial state stays: proxy off, server running, no footer, no listening.
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        assert.deepEqual((await fake(page)).subscribed, []);
        assert.deepEqual(await switchLook(page), LOOK_OFF);
        assert.equal(await count(page, ".modal-backdrop"), 0);
      }
      assert.equal(await count(page, ".app-footer"), footer === null ? 0 : 1);
      if (footer !== null) assert.equal(await text(page, ".app-footer"), footer);
    });
  }

  test("teardown releases all five subscriptions", async () => {
    const page = await suite.open();
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
    const { unlistened } = await fake(page);
    assert.deepEqual(unlistened.sort(), ["app/close-requested", "proxy/errors", "proxy/ip", "proxy/status", "server/status"]);
    assert.equal(await emit(page, "proxy/status", { status: true }), false);
  });

  test("teardown during start-up releases a subscription that arrives late and makes no more", async () => {
    const page = await suite.open({ holdListen: true });
    await eventually(async () => assert.equal((await fake(page)).calls.at(-1).name, "listen"));
    await page.evaluate(() => window.__fake.settleListen());
    await eventually(async () => assert.equal((await fake(page)).calls.filter((c) => c.name === "listen").length, 2));
    await page.evaluate(() => {
      window.dispatchEvent(new PageTransitionEvent("pagehide"));
      window.__fake.settleListen();
    });
    await eventually(async () => assert.deepEqual((await fake(page)).unlistened.sort(), ["proxy/ip", "proxy/status"]));
    const listens = (await fake(page)).calls.filter((call) => call.name === "listen");
    assert.equal(listens.length, 2);
  });
});

describe("events", () => {
  test("proxy/status alone moves the switch, the status line and the icon", async () => {
    const page = await suite.open();
    assert.deepEqual(await switchLook(page), LOOK_OFF);
    await emit(page, "proxy/status", { status: true });
    assert.deepEqual(await switchLook(page), LOOK_ON);
    await emit(page, "proxy/status", { status: false });
    assert.deepEqual(await switchLook(page), LOOK_OFF);
  });

  test("proxy/ip sets and clears the footer's address", async () => {
    const page = await suite.open({ failures: { getVersion: "none" } });
    assert.equal(await count(page, ".app-footer"), 0);
    const steps = [
      [{ ip: "192.168.1.20" }, "Robot IP: 192.168.1.20"],
      [{ ip: "fe80::1" }, "Robot IP: fe80::1"],
      [{ ip: null }, null],
      [{ ip: "10.0.0.5" }, "Robot IP: 10.0.0.5"],
      [{ ip: "" }, null],
    ];
    for (const [payload, want] of steps) {
      await emit(page, "proxy/ip", payload);
      if (want === null) assert.equal(await count(page, ".app-footer"), 0, JSON.stringify(payload));
      else assert.equal(await text(page, ".app-footer"), want);
    }
  });

  test("with a version the footer stays when the address goes", async () => {
    const page = await suite.open({ results: { get_proxy_state: { status: false, ip: "10.0.0.5" } } });
    assert.deepEqual(await page.locator(".app-footer span").allTextContents(), ["Robot IP: 10.0.0.5", "v1.0.0"]);
    await emit(page, "proxy/ip", { ip: null });
    assert.deepEqual(await page.locator(".app-footer span").allTextContents(), ["v1.0.0"]);
  });

  test("server/status shows the server dialog until the server runs", async () => {
    const page = await suite.open();
    assert.equal(await count(page, ".modal-backdrop-server-error"), 0);
    const steps = [
      [{ port: 14115, is_running: false, error_reason: "port_already_in_use" }, "Port 14115 is already in use. Stop the other program using it, then try again."],
      [{ port: 9000, is_running: false, error_reason: "port_already_in_use" }, "Port 9000 is already in use. Stop the other program using it, then try again."],
      [{ port: 14115, is_running: false, error_reason: null }, "An error occurred while starting the local proxy server. You can try again."],
      [{ port: 14115, is_running: false, error_reason: "something_else" }, "An error occurred while starting the local proxy server. You can try again."],
      [{ port: 14115, is_running: true, error_reason: null }, null],
    ];
    for (const [payload, want] of steps) {
      await emit(page, "server/status", payload);
      if (want === null) {
        assert.equal(await count(page, ".modal-backdrop-server-error"), 0);
        continue;
      }
      assert.equal(await text(page, "#server-error-title"), "Local server could not start");
      assert.equal(await text(page, "#server-error-desc"), want);
      assert.equal(await page.evaluate(() => document.activeElement.className), "btn-retry-server");
    }
  });

  test("a failed server at start-up shows the dialog at once", async () => {
    const page = await suite.open({
      results: { get_server_status: { port: 14115, is_running: false, error_reason: "port_already_in_use" } },
    });
    assert.equal(await text(page, "#server-error-desc"), "Port 14115 is already in use. Stop the other program using it, then try again.");
  });
});

describe("buttons", () => {
  test("the switch sends only requests that would change what is shown", async () => {
    const page = await suite.open();
    const sent = async () => (await commands(page)).slice(3).filter((name) => name !== "listen");
    const enable = page.locator(".toggle-button").nth(0);
    const disable = page.locator(".toggle-button").nth(1);

    await disable.click();
    assert.deepEqual(await sent(page), []);
    await enable.click();
    assert.deepEqual(await sent(page), ["start_proxy"]);
    // The click alone changes nothing on screen.
    assert.deepEqual(await switchLook(page), LOOK_OFF);
    await enable.click();
    assert.deepEqual(await sent(page), ["start_proxy", "start_proxy"]);

    await emit(page, "proxy/status", { status: true });
    await enable.click();
    assert.deepEqual(await sent(page), ["start_proxy", "start_proxy"]);
    await disable.click();
    assert.deepEqual(await sent(page), ["start_proxy", "start_proxy", "stop_proxy"]);
    assert.deepEqual(await switchLook(page), LOOK_ON);
  });

  test("a refused switch request leaves the page as it was", async () => {
    const page = await suite.open({ failures: { start_proxy: "proxy refused" } });
    await page.locator(".toggle-button").nth(0).click();
    await eventually(async () => assert.equal((await commands(page)).at(-1), "start_proxy"));
    assert.deepEqual(await switchLook(page), LOOK_OFF);
    assert.equal(await count(page, ".toast"), 0);
  });

  test("Retry waits 300 ms, sends once however often it is clicked, and keeps the dialog", async () => {
    const page = await suite.open({ clock: true, hold: ["retry_start_server"] });
    await emit(page, "server/status", { port: 14115, is_running: false, error_reason: "port_already_in_use" });
    const retries = async () => (await commands(page)).filter((name) => name === "retry_start_server").length;
    const retry = page.locator(".btn-retry-server");

    await page.evaluate(() => {
      const button = document.querySelector(".btn-retry-server");
      button.click();
      button.click();
    });
    assert.equal(await retry.isDisabled(), true);
    assert.equal(await text(page, ".btn-retry-server"), "Retrying...");
    assert.equal(await count(page, ".btn-retry-server .retry-spinner[aria-hidden='true']"), 1);
    await page.clock.runFor(299);
    assert.equal(await retries(), 0);
    await page.clock.runFor(1);
    assert.equal(await retries(), 1);
    await page.clock.runFor(5000);
    assert.equal(await retries(), 1);
    assert.equal(await retry.isDisabled(), true, "still retrying until the host answers");

    await page.evaluate(() => window.__fake.settle("retry_start_server"));
    await eventually(async () => assert.equal(await retry.isDisabled(), false));
    assert.equal(await text(page, ".btn-retry-server"), "Retry");
    assert.equal(await count(page, ".retry-spinner"), 0);
    assert.equal(await count(page, ".modal-backdrop-server-error"), 1);

    // A failed retry ends the retrying state just the same.
    await retry.click();
    await page.clock.runFor(300);
    assert.equal(await retries(), 2);
    await page.evaluate(() => window.__fake.fail("retry_start_server", "bind failed"));
    await eventually(async () => assert.equal(await retry.isDisabled(), false));
    assert.equal(await count(page, ".modal-backdrop-server-error"), 1);

    await emit(page, "server/status", { port: 14115, is_running: true, error_reason: null });
    assert.equal(await count(page, ".modal-backdrop-server-error"), 0);
  });
});

describe("notices", () => {
  test("three notices stack in arrival order and each leaves 10 s after it came", async () => {
    const page = await suite.open({ clock: true });
    const shown = () => page.locator(".toast .toast-message").allTextContents();

    await emit(page, "proxy/errors", { error_code: "ERR001", error_message: "one", payload: null });
    await page.clock.runFor(1000);
    await emit(page, "proxy/errors", { error_code: "ERR002", error_message: "two", payload: null });
    await page.clock.runFor(1000);
    await emit(page, "proxy/errors", { error_code: "ERR003", error_message: "three", payload: null });
    assert.deepEqual(await shown(), [NOTICE_EN("ERR001"), NOTICE_EN("ERR002"), NOTICE_EN("ERR003")]);
    const parts = await page.locator(".toast").first().evaluate((toast) => ({
      role: toast.getAttribute("role"),
      icon: toast.querySelector(".toast-icon").textContent,
      iconHidden: toast.querySelector(".toast-icon").getAttribute("aria-hidden"),
      close: toast.querySelector(".close-btn").getAttribute("aria-label"),
      closeType: toast.querySelector(".close-btn").type,
      cross: toast.querySelector(".close-btn").textContent,
      crossHidden: toast.querySelector(".close-btn [aria-hidden='true']")?.textContent,
    }));
    assert.deepEqual(parts, {
      role: "alert",
      icon: "!",
      iconHidden: "true",
      close: "Close",
      closeType: "button",
      cross: "\u00d7",
      crossHidden: "\u00d7",
    });

    await page.clock.runFor(7999);
    assert.equal((await shown()).length, 3, "the first is still there just before its 10 s");
    await page.clock.runFor(1);
    assert.deepEqual(await shown(), [NOTICE_EN("ERR002"), NOTICE_EN("ERR003")]);

    // Closing one early takes it away and its timer no longer matters.
    await page.locator(".toast").nth(1).locator(".close-btn").click();
    assert.deepEqual(await shown(), [NOTICE_EN("ERR002")]);
    await page.clock.runFor(999);
    assert.deepEqual(await shown(), [NOTICE_EN("ERR002")]);
    await page.clock.runFor(1);
    assert.deepEqual(await shown(), []);

    await emit(page, "proxy/errors", { error_code: "ERR004", error_message: "four", payload: null });
    assert.deepEqual(await shown(), [NOTICE_EN("ERR004")]);
  });
});

describe("close dialog", () => {
  test("Cancel and the close button hide it; Confirm sends close_app once", async () => {
    const page = await suite.open();
    const dialogs = () => count(page, ".modal-backdrop");
    await emit(page, "app/close-requested", null);
    assert.equal(await dialogs(), 1);
    assert.equal(await text(page, "#close-modal-title"), "Closing Quibel Activities Proxy will disconnect Quibel Activities from the robot.");
    assert.equal(await text(page, ".modal-question"), "Close Quibel Activities Proxy?");
    assert.equal(await page.locator(".modal-close").getAttribute("aria-label"), "Close");
    assert.equal(await page.evaluate(() => document.activeElement.className), "btn-cancel");

    await page.locator(".btn-cancel").click();
    assert.equal(await dialogs(), 0);
    await emit(page, "app/close-requested", null);
    await page.locator(".modal-close").click();
    assert.equal(await dialogs(), 0);

    // Clicks on the backdrop and the Escape key leave it open.
    await emit(page, "app/close-requested", null);
    await page.mouse.click(10, 10);
    await page.keyboard.press("Escape");
    assert.equal(await dialogs(), 1);

    await page.evaluate(() => {
      const confirm = document.querySelector(".btn-confirm");
      confirm.click();
      confirm.click();
    });
    assert.equal(await page.locator(".btn-confirm").isDisabled(), true);
    assert.equal(await text(page, ".btn-confirm"), "Closing...");
    await eventually(async () => assert.equal((await commands(page)).at(-1), "close_app"));
    assert.equal((await commands(page)).filter((name) => name === "close_app").length, 1);
  });

  test("a refused close_app lets the user confirm again", async () => {
    const page = await suite.open({ failures: { close_app: "exit refused" } });
    await emit(page, "app/close-requested", null);
    await page.locator(".btn-confirm").click();
    await eventually(async () => assert.equal(await page.locator(".btn-confirm").isDisabled(), false));
    assert.equal(await text(page, ".btn-confirm"), "Confirm");
  });

  test("both dialogs can be open; the card and notices are out of reach meanwhile", async () => {
    const page = await suite.open();
    await emit(page, "proxy/errors", { error_code: "ERR001", error_message: "one", payload: null });
    await emit(page, "app/close-requested", null);
    await emit(page, "server/status", { port: 14115, is_running: false, error_reason: null });
    assert.equal(await count(page, ".modal-backdrop"), 2);
    const inert = await page.evaluate(() =>
      [".container", ".toast-container", ".modal-backdrop:not(.modal-backdrop-server-error)", ".modal-backdrop-server-error"].map(
        (selector) => document.querySelector(selector).inert,
      ),
    );
    assert.deepEqual(inert, [true, true, true, false]);
    assert.equal(await page.evaluate(() => document.activeElement.className), "btn-retry-server");
    await emit(page, "server/status", { port: 14115, is_running: true, error_reason: null });
    assert.equal(await page.evaluate(() => document.activeElement.className), "btn-cancel");
    await page.locator(".btn-cancel").click();
    assert.equal(await page.evaluate(() => document.querySelector(".container").inert), false);
  });
});

describe("document", () => {
  test("elements, roles and labels come in the documented order", async () => {
    const page = await suite.open({ results: { get_proxy_state: { status: false, ip: "10.0.0.5" } } });
    await emit(page, "server/status", { port: 14115, is_running: false, error_reason: null });
    await emit(page, "app/close-requested", null);
    await emit(page, "proxy/errors", { error_code: "ERR005", error_message: "five", payload: null });
    const outline = await page.evaluate(() => {
      const describe = (node) =>
        [
          node.tagName.toLowerCase(),
          node.className && `.${node.className.split(" ").join(".")}`,
          ...["id", "role", "type", "aria-label", "aria-hidden", "aria-modal", "aria-labelledby", "aria-describedby", "aria-pressed", "src", "alt"]
            .filter((name) => node.hasAttribute(name))
            .map((name) => `[${name}=${node.getAttribute(name)}]`),
        ].join("");
      return [...document.body.querySelectorAll("*")].map(describe);
    });
    assert.deepEqual(outline, [
      "main.container",
      "div.card",
      "h1.sr-only",
      "label.language-select-wrap[aria-label=Language]",
      "span.sr-only",
      "select.language-select",
      "option",
      "option",
      "img.brand-logo[src=/Logo_QUIBELactivities.png][alt=Quibel Activities Proxy]",
      "p.subtitle",
      "p.status",
      "span.status-icon[aria-hidden=true]",
      "img[src=/incorrect.svg][alt=]",
      "span.status-text",
      "div.toggle-group[role=group][aria-label=Proxy state]",
      "button.toggle-button[type=button][aria-pressed=false]",
      "button.toggle-button.toggle-active[type=button][aria-pressed=true]",
      "div.modal-backdrop.modal-backdrop-server-error[role=presentation]",
      "div.modal.modal-server-error[role=alertdialog][aria-modal=true][aria-labelledby=server-error-title][aria-describedby=server-error-desc]",
      "h2.modal-server-error-title[id=server-error-title]",
      "p.modal-server-error-body[id=server-error-desc]",
      "div.modal-server-error-actions",
      "button.btn-retry-server[type=button]",
      "div.modal-backdrop[role=presentation]",
      "div.modal[role=dialog][aria-modal=true][aria-labelledby=close-modal-title]",
      "button.modal-close[type=button][aria-label=Close]",
      "span.modal-close-icon[aria-hidden=true]",
      "p.modal-warning[id=close-modal-title]",
      "p.modal-question",
      "div.modal-actions",
      "button.btn-cancel[type=button]",
      "button.btn-confirm[type=button]",
      "p.app-footer",
      "span",
      "span[aria-label=Application version 1.0.0]",
      "div.toast-container",
      "div.toast[role=alert]",
      "span.toast-icon[aria-hidden=true]",
      "span.toast-message",
      "button.close-btn[type=button][aria-label=Close]",
      "span[aria-hidden=true]",
    ]);
    assert.equal(await text(page, "h1"), "Quibel Activities Proxy");
    assert.deepEqual(await page.locator("option").evaluateAll((options) => options.map((o) => [o.value, o.textContent])), [
      ["en", "EN"],
      ["fr", "FR"],
    ]);
  });

  test("outside the application window the page is a preview", async () => {
    const page = await suite.open({ bridge: false });
    assert.equal(await text(page, ".app-footer"), "vpreview");
    assert.equal(await page.locator(".app-footer span").getAttribute("aria-label"), "Application version preview");
    for (const button of await page.locator(".toggle-button").all()) await button.click();
    assert.deepEqual(await switchLook(page), LOOK_OFF);
    assert.equal(await page.evaluate(() => "__fake" in window), false);
    await page.locator(".language-select").selectOption("fr");
    assert.equal(await text(page, ".status-text"), "Le proxy est désactivé");
  });

  test("a page script that cannot be loaded gives the error view", async () => {
    const page = await suite.open({
      beforeLoad: (p) => p.route("**/app.js", (route) => route.fulfill({ status: 404, body: "" })),
      readySelector: ".error-view",
    });
    assert.equal(await text(page, ".error-view h1"), "500");
    assert.match(await text(page, ".error-view p"), /app\.js/);
    assert.deepEqual((await fake(page)).calls, []);
    // Only the failed load itself was logged.
    await eventually(() => assert.equal(page.problems.length, 1));
    assert.match(page.problems[0], /404/);
    page.problems.length = 0;
  });

  test("the window's policy refuses scripts that are not the page's own", async () => {
    const page = await suite.open();
    const ran = await page.evaluate(async () => {
      const script = document.createElement("script");
      script.textContent = "window.__injected = true;";
      document.head.append(script);
      const outside = document.createElement("script");
      outside.src = "http://127.0.0.2:9/x.js";
      const refused = new Promise((resolve) => outside.addEventListener("error", resolve));
      document.head.append(outside);
      await refused;
      const violations = window.__violations.splice(0);
      return { injected: window.__injected === true, violations };
    });
    assert.equal(ran.injected, false);
    assert.deepEqual(ran.violations.map((v) => v.split(" ")[0]), ["script-src-elem", "script-src-elem"]);
    // The refusals are also logged as console errors, and the refused load is
    // seen as a request that never went out: all expected here.
    await eventually(() => assert.equal(page.problems.filter((p) => p.startsWith("console:")).length, 2));
    assert.equal(page.problems.every((p) => /^console: .*Content Security Policy|^outside request: http:\/\/127\.0\.0\.2:9\//.test(p)), true);
    page.problems.length = 0;
  });
});

describe("language", () => {
  const starts = [
    { name: "a French web view", locale: "fr-CA", storedLocale: undefined, want: "fr" },
    { name: "a German web view", locale: "de-DE", storedLocale: undefined, want: "en" },
    { name: "a stored French choice in an English web view", locale: "en-US", storedLocale: "fr", want: "fr" },
    { name: "a stored English choice in a French web view", locale: "fr-FR", storedLocale: "en", want: "en" },
  ];
  for (const { name, locale, storedLocale, want } of starts) {
    test(`starts in ${want} with ${name}`, async () => {
      const page = await suite.open({ locale, storedLocale });
      assert.equal(await page.evaluate(() => document.documentElement.lang), want);
      assert.equal(await page.locator(".language-select").inputValue(), want);
      assert.equal(await text(page, ".toggle-button:first-child"), want === "fr" ? "Activé" : "Enabled");
    });
  }

  test("picking French switches every text at once and is remembered", async () => {
    const page = await suite.open({ results: { get_proxy_state: { status: false, ip: "10.0.0.5" } } });
    await emit(page, "proxy/errors", { error_code: "ERR002", error_message: "two", payload: null });
    await emit(page, "app/close-requested", null);
    await emit(page, "server/status", { port: 14115, is_running: false, error_reason: "port_already_in_use" });
    // The dialogs cover the chooser, so pick the way the keyboard would.
    await page.evaluate(() => {
      const select = document.querySelector(".language-select");
      select.value = "fr";
      select.dispatchEvent(new Event("change"));
    });

    const seen = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      stored: localStorage.getItem("quibel-proxy.locale"),
      label: document.querySelector(".language-select-wrap").getAttribute("aria-label"),
      hiddenLabel: document.querySelector(".language-select-wrap .sr-only").textContent,
      subtitle: document.querySelector(".subtitle").textContent,
      status: document.querySelector(".status-text").textContent,
      group: document.querySelector(".toggle-group").getAttribute("aria-label"),
      buttons: [...document.querySelectorAll(".toggle-button")].map((b) => b.textContent),
      footer: document.querySelector(".app-footer").textContent,
      version: document.querySelector(".app-footer span:last-child").getAttribute("aria-label"),
      serverTitle: document.querySelector("#server-error-title").textContent,
      serverBody: document.querySelector("#server-error-desc").textContent,
      retry: document.querySelector(".btn-retry-server").textContent,
      warning: document.querySelector(".modal-warning").textContent,
      question: document.querySelector(".modal-question").textContent,
      close: document.querySelector(".modal-close").getAttribute("aria-label"),
      actions: [...document.querySelectorAll(".modal-actions button")].map((b) => b.textContent),
      notice: document.querySelector(".toast-message").textContent,
      noticeClose: document.querySelector(".close-btn").getAttribute("aria-label"),
    }));
    assert.deepEqual(seen, {
      lang: "fr",
      title: "Quibel Activities Proxy",
      stored: "fr",
      label: "Langue",
      hiddenLabel: "Langue",
      subtitle: "Pour connecter votre robot à Quibel activities, activer le proxy.",
      status: "Le proxy est désactivé",
      group: "Etat du proxy",
      buttons: ["Activé", "Désactivé"],
      footer: "IP robot: 10.0.0.5v1.0.0",
      version: "Version de l'application 1.0.0",
      serverTitle: "Le serveur local n'a pas pu démarrer",
      serverBody: "Le port 14115 est déjà utilisé. Arrêtez l'autre programme qui l'utilise, puis réessayez.",
      retry: "Réessayer",
      warning: "En fermant Quibel Activities Proxy vous perdrez la connexion entre Quibel Activities et le robot.",
      question: "Fermer Quibel Activities Proxy ?",
      close: "Fermer",
      actions: ["Annuler", "Confirmer"],
      notice:
        "Veuillez vérifier votre connexion wifi et sa stabilité. Quibel Proxy n'a pas réussi à se connecter à Quibel Activities. (code : ERR002)",
      noticeClose: "Fermer",
    });

    await page.reload();
    await page.waitForFunction(() => window.__fake.subscribed.length === 5);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
    assert.equal(await text(page, ".status-text"), "Le proxy est désactivé");
  });

  test("the waiting texts follow the language too", async () => {
    const page = await suite.open({ storedLocale: "fr", hold: ["retry_start_server", "close_app"] });
    await emit(page, "app/close-requested", null);
    await page.locator(".btn-confirm").click();
    assert.equal(await text(page, ".btn-confirm"), "Fermeture...");
    await emit(page, "server/status", { port: 14115, is_running: false, error_reason: null });
    assert.equal(await text(page, "#server-error-desc"), "Une erreur est survenue au démarrage du serveur proxy local. Vous pouvez réessayer.");
    await page.locator(".btn-retry-server").click();
    assert.equal(await text(page, ".btn-retry-server"), "Nouvel essai...");
  });
});
