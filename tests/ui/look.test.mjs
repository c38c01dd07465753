import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, afterEach, before, describe, test } from "node:test";
import { eventually, screenshot, startSuite } from "./support/page.mjs";
import { UI_ROOT } from "./support/server.mjs";

let suite;
before(async () => {
  suite = await startSuite();
});
afterEach(() => suite.closePages());
after(() => suite.stop());

const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const commands = (page) => page.evaluate(() => window.__fake.names());

const ON_WITH_IP = { results: { get_proxy_state: { status: true, ip: "192.168.1.20" } } };
const SERVER_DOWN = { port: 14115, is_running: false, error_reason: "port_already_in_use" };
const ERROR = (code) => ({ error_code: code, error_message: "failed", payload: null });

function styles(page, wanted) {
  return page.evaluate((wanted) => {
    const seen = {};
    for (const [selector, properties] of Object.entries(wanted)) {
      const node = document.querySelector(selector);
      if (!node) {
        seen[selector] = null;
        continue;
      }
      const style = getComputedStyle(node);
      seen[selector] = Object.fromEntries(properties.map((name) => [name, style.getPropertyValue(name)]));
    }
    return seen;
  }, wanted);
}

// The layer that a click at (x, y) would reach.
function hit(page, x, y) {
  return page.evaluate(([x, y]) => {
    const node = document.elementFromPoint(x, y);
    if (node.closest(".modal-server-error")) return "server dialog";
    if (node.closest(".modal-backdrop-server-error")) return "server backdrop";
    if (node.closest(".modal")) return "close dialog";
    if (node.closest(".modal-backdrop")) return "close backdrop";
    if (node.closest(".toast")) return "notice";
    return "page";
  }, [x, y]);
}

describe("colours and shapes", () => {
  test("the page, card, switch, dialogs and notices take their colours", async () => {
    const page = await suite.open(ON_WITH_IP);
    await emit(page, "proxy/errors", ERROR("ERR001"));
    await emit(page, "app/close-requested", null);
    await emit(page, "server/status", { ...SERVER_DOWN, error_reason: null });
    const want = {
      body: { "background-color": "rgb(236, 185, 102)", color: "rgb(39, 52, 77)", margin: "0px" },
      ".card": {
        "background-color": "rgb(251, 250, 248)",
        "border-radius": "16px",
        padding: "48px 60px",
        "box-shadow": "rgba(63, 44, 6, 0.18) 0px 12px 28px 0px",
      },
      ".toggle-group": { "background-color": "rgb(236, 239, 243)", "border-radius": "8px" },
      ".toggle-button.toggle-active": { "background-color": "rgb(13, 71, 161)", color: "rgb(255, 255, 255)" },
      ".toggle-button:not(.toggle-active)": { "background-color": "rgba(0, 0, 0, 0)", color: "rgb(0, 0, 0)" },
      ".status": { color: "rgb(63, 111, 189)", "font-style": "italic" },
      ".language-select": { color: "rgb(15, 63, 141)", "border-radius": "999px", appearance: "none" },
      ".modal-backdrop": { "background-color": "rgba(23, 76, 150, 0.42)", position: "fixed" },
      ".modal": { "background-color": "rgb(251, 250, 248)", "border-radius": "12px" },
      ".modal-server-error-title": { color: "rgb(201, 32, 32)", "font-weight": "700" },
      ".btn-retry-server": { "background-color": "rgb(13, 71, 161)", color: "rgb(255, 255, 255)" },
      ".modal-warning": { color: "rgb(209, 36, 36)", "font-weight": "700" },
      ".btn-cancel": { "border-color": "rgb(13, 71, 161)", "background-color": "rgb(255, 255, 255)", color: "rgb(13, 71, 161)" },
      ".btn-confirm": { "border-color": "rgb(201, 32, 32)", "background-color": "rgb(201, 32, 32)", color: "rgb(255, 255, 255)" },
      ".modal-close-icon": { "background-color": "rgb(15, 63, 141)" },
      ".app-footer": { color: "rgba(51, 51, 51, 0.38)", "pointer-events": "none", "user-select": "none" },
      ".toast": { "background-color": "rgb(19, 41, 71)", color: "rgb(255, 255, 255)", "min-height": "62.4px" },
      ".toast-icon": { "background-color": "rgb(255, 44, 44)", "border-radius": "50%" },
      ".toast-message": { color: "rgb(246, 249, 255)", "max-width": "544px" },
    };
    const wanted = Object.fromEntries(Object.entries(want).map(([s, p]) => [s, Object.keys(p)]));
    // The switch eases into its new colours, so wait for it to settle.
    await eventually(async () => assert.deepEqual(await styles(page, wanted), want));
  });

  test("the waiting states dim their buttons and turn the spinner", async () => {
    const page = await suite.open({ hold: ["retry_start_server", "close_app"] });
    await emit(page, "app/close-requested", null);
    await page.locator(".btn-confirm").click();
    await emit(page, "server/status", SERVER_DOWN);
    await page.locator(".btn-retry-server").click();
    assert.deepEqual(
      await styles(page, {
        ".btn-retry-server": ["opacity", "cursor"],
        ".btn-confirm": ["opacity", "cursor"],
        ".retry-spinner": ["border-top-color", "border-right-color", "animation-duration", "animation-iteration-count"],
      }),
      {
        ".btn-retry-server": { opacity: "0.85", cursor: "wait" },
        ".btn-confirm": { opacity: "0.7", cursor: "wait" },
        ".retry-spinner": {
          "border-top-color": "rgb(255, 255, 255)",
          "border-right-color": "rgba(255, 255, 255, 0.35)",
          "animation-duration": "0.7s",
          "animation-iteration-count": "infinite",
        },
      },
    );
  });
});

describe("layers", () => {
  test("server dialog over close dialog over notices over footer", async () => {
    const page = await suite.open(ON_WITH_IP);
    for (const code of ["ERR001", "ERR002", "ERR003"]) await emit(page, "proxy/errors", ERROR(code));
    await emit(page, "app/close-requested", null);
    await emit(page, "server/status", SERVER_DOWN);

    const layers = await styles(page, {
      ".app-footer": ["z-index"],
      ".toast-container": ["z-index"],
      ".modal-backdrop:not(.modal-backdrop-server-error)": ["z-index"],
      ".modal-backdrop-server-error": ["z-index"],
    });
    assert.deepEqual(Object.values(layers).map((l) => Number(l["z-index"])), [5, 1000, 1200, 1300]);

    const notice = await page.locator(".toast").last().boundingBox();
    const footer = await page.locator(".app-footer").boundingBox();
    const noticePoint = [notice.x + notice.width / 2, notice.y + notice.height / 2];
    // The bottom notice lies over the footer's place.
    assert.equal(footer.y + footer.height > notice.y && footer.x < notice.x + notice.width, true);

    assert.equal(await hit(page, 400, 300), "server dialog");
    assert.equal(await hit(page, ...noticePoint), "server backdrop");
    await emit(page, "server/status", { ...SERVER_DOWN, is_running: true });
    assert.equal(await hit(page, 400, 300), "close dialog");
    assert.equal(await hit(page, ...noticePoint), "close backdrop");
    await page.locator(".btn-cancel").click();
    assert.equal(await hit(page, ...noticePoint), "notice");
  });
});

describe("narrow windows", () => {
  const wanted = {
    ".container": ["padding"],
    ".card": ["padding"],
    ".language-select-wrap": ["top", "right"],
    ".toggle-group": ["max-width"],
  };
  // The rules of each side of the breakpoint, in px; every width is an outer width.
  const rules = {
    wide: { containerX: 20, cardMax: 440, cardX: 60, switchMax: 332.8 },
    narrow: { containerX: 16, cardMax: 440, cardX: 20, switchMax: 286 },
  };
  const cases = [
    {
      width: 640,
      rules: rules.narrow,
      want: {
        ".container": { padding: "22.4px 16px" },
        ".card": { padding: "29.6px 20px 32px" },
        ".language-select-wrap": { top: "12.8px", right: "12.8px" },
        ".toggle-group": { "max-width": "286px" },
      },
    },
    {
      width: 641,
      rules: rules.wide,
      want: {
        ".container": { padding: "36px 20px" },
        ".card": { padding: "48px 60px" },
        ".language-select-wrap": { top: "16px", right: "16px" },
        ".toggle-group": { "max-width": "none" },
      },
    },
    { width: 399, rules: rules.narrow },
    { width: 360, rules: rules.narrow },
    { width: 320, rules: rules.narrow },
  ];
  for (const { width, rules, want } of cases) {
    test(`at ${width} px the card, logo and switch take the widths of the rules`, async () => {
      const page = await suite.open({ ...ON_WITH_IP, viewport: { width, height: 600 } });
      if (want) assert.deepEqual(await styles(page, wanted), want);
      const card = Math.min(rules.cardMax, width - 2 * rules.containerX);
      const content = card - 2 * rules.cardX;
      const boxes = await page.evaluate(() =>
        Object.fromEntries(
          [".card", ".brand-logo", ".toggle-group"].map((s) => {
            const r = document.querySelector(s).getBoundingClientRect();
            return [s, { left: r.left, right: r.right, width: r.width }];
          }),
        ),
      );
      const near = (seen, expected, what) => assert.equal(Math.abs(seen - expected) < 0.5, true, `${what}: ${seen} px, want ${expected}`);
      near(boxes[".card"].width, card, "card");
      near(boxes[".brand-logo"].width, content, "logo");
      near(boxes[".toggle-group"].width, Math.min(rules.switchMax, content), "switch");
      // The switch stays inside the card's padding.
      const inner = { left: boxes[".card"].left + rules.cardX, right: boxes[".card"].right - rules.cardX };
      assert.equal(boxes[".toggle-group"].left >= inner.left - 0.5, true);
      assert.equal(boxes[".toggle-group"].right <= inner.right + 0.5, true, `switch ends at ${boxes[".toggle-group"].right}, content at ${inner.right}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.equal(overflow, 0);
    });
  }

  test("across the breakpoint the card keeps its outer width; only its padding changes", async () => {
    const seen = {};
    for (const width of [640, 641]) {
      const page = await suite.open({ viewport: { width, height: 600 } });
      seen[width] = await page.locator(".card").evaluate((n) => n.getBoundingClientRect().width);
    }
    assert.deepEqual(seen, { 640: 440, 641: 440 });
  });

  // Every part of both dialogs lies in the window, in both languages.
  const parts = [
    ".modal:not(.modal-server-error)",
    ".modal-close",
    ".modal-close-icon",
    ".modal-warning",
    ".modal-question",
    ".btn-cancel",
    ".btn-confirm",
    ".modal-server-error",
    ".modal-server-error-title",
    ".modal-server-error-body",
    ".btn-retry-server",
  ];
  for (const width of [320, 360, 399]) {
    for (const storedLocale of ["en", "fr"]) {
      test(`at ${width} px both dialogs and their buttons lie inside the window (${storedLocale})`, async () => {
        const page = await suite.open({ ...ON_WITH_IP, storedLocale, viewport: { width, height: 640 } });
        await emit(page, "app/close-requested", null);
        await emit(page, "server/status", SERVER_DOWN);
        await page.evaluate(() => document.fonts.ready);
        const boxes = await page.evaluate((parts) => {
          const seen = {};
          for (const selector of parts) {
            const node = document.querySelector(selector);
            const r = node.getBoundingClientRect();
            seen[selector] = { left: r.left, top: r.top, right: r.right, bottom: r.bottom, clipped: node.scrollWidth > node.clientWidth };
          }
          return seen;
        }, parts);
        for (const [selector, box] of Object.entries(boxes)) {
          const where = `${selector} at ${JSON.stringify(box)}`;
          assert.equal(box.left >= 0 && box.top >= 0, true, where);
          assert.equal(box.right <= width && box.bottom <= 640, true, where);
          assert.equal(box.clipped, false, where);
        }
        // 92vw is the dialogs' outer width where it is less than 20rem.
        const dialog = Math.min(320, 0.92 * width);
        for (const selector of [".modal:not(.modal-server-error)", ".modal-server-error"]) {
          const seen = boxes[selector].right - boxes[selector].left;
          assert.equal(Math.abs(seen - dialog) < 0.5, true, `${selector} ${seen} px wide, want ${dialog}`);
        }
      });
    }
  }
});

describe("notice area", () => {
  test("a click beside or between notices reaches the switch; a notice keeps its own", async () => {
    // In a window this short the card sits at the top, so the switch keeps its place while the
    // window grows until the gap between the two lowest notices lies over it.
    const page = await suite.open({ ...ON_WITH_IP, viewport: { width: 800, height: 300 } });
    for (const code of ["ERR001", "ERR002", "ERR003"]) await emit(page, "proxy/errors", ERROR(code));
    const layout = () =>
      page.evaluate(() => {
        const switchBox = document.querySelectorAll(".toggle-button")[1].getBoundingClientRect();
        const toasts = [...document.querySelectorAll(".toast")].map((n) => n.getBoundingClientRect());
        return {
          switchMiddle: switchBox.top + scrollY + switchBox.height / 2,
          switchX: switchBox.left + switchBox.width / 2,
          gapFromBottom: innerHeight - (toasts.at(-2).bottom + toasts.at(-1).top) / 2,
          lowest: toasts.at(-1),
        };
      });
    const first = await layout();
    await page.setViewportSize({ width: 800, height: Math.round(first.switchMiddle + first.gapFromBottom) });
    const { switchX, switchMiddle: gapY, lowest } = await layout();
    const at = (x, y) => page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className ?? null, [x, y]);
    assert.equal((await at(switchX, gapY)).includes("toggle-button"), true, "the gap does not lie over the switch");

    await page.mouse.click(switchX, gapY);
    await eventually(async () => assert.deepEqual((await commands(page)).filter((n) => n.endsWith("_proxy")), ["stop_proxy"]));

    // A notice over the switch still takes the click; the strip beside the notices does not.
    assert.equal(await at(switchX, lowest.top + 2), "toast");
    assert.equal(await at(3, lowest.top + 2), "container");
  });
});

describe("images", () => {
  function png(bytes) {
    assert.equal(bytes.subarray(1, 4).toString("ascii"), "PNG");
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), colourType: bytes[25] };
  }

  test("the icon is grey with alpha and the logo RGBA, at their sizes", async () => {
    assert.deepEqual(png(await readFile(`${UI_ROOT}favicon.png`)), { width: 128, height: 128, colourType: 4 });
    assert.deepEqual(png(await readFile(`${UI_ROOT}Logo_QUIBELactivities.png`)), { width: 281, height: 73, colourType: 6 });
  });

  test("the status icons are a green tick and a red cross", async () => {
    const tick = await readFile(`${UI_ROOT}valid.svg`, "utf8");
    const cross = await readFile(`${UI_ROOT}incorrect.svg`, "utf8");
    for (const part of ['width="15"', 'height="12"', 'stroke="#009951"', 'stroke-width="2.18182"', 'stroke-linecap="round"']) {
      assert.equal(tick.includes(part), true, part);
    }
    assert.equal(tick.match(/<path/g).length, 1);
    for (const part of ['width="12"', 'height="13"', 'fill="#FF0000"']) assert.equal(cross.includes(part), true, part);
  });

  test("the page loads its icon, logo and status images", async () => {
    const page = await suite.open(ON_WITH_IP);
    const seen = await page.evaluate(async () => {
      const logo = document.querySelector(".brand-logo");
      await logo.decode();
      const icon = document.querySelector(".status-icon img");
      await icon.decode();
      const favicon = await fetch(document.querySelector("link[rel=icon]").href);
      return {
        logo: [logo.naturalWidth, logo.naturalHeight],
        icon: [icon.naturalWidth, icon.naturalHeight],
        favicon: [favicon.status, favicon.headers.get("content-type")],
      };
    });
    assert.deepEqual(seen, { logo: [281, 73], icon: [15, 12], favicon: [200, "image/png"] });
  });
});

describe("screenshots", () => {
  const shots = [
    { name: "800-proxy-off", open: {}, steps: [] },
    { name: "800-proxy-on", open: ON_WITH_IP, steps: [] },
    { name: "800-server-dialog", open: {}, steps: [["server/status", SERVER_DOWN]] },
    { name: "800-close-dialog", open: ON_WITH_IP, steps: [["app/close-requested", null]] },
    {
      name: "800-notices",
      open: ON_WITH_IP,
      steps: [["proxy/errors", ERROR("ERR001")], ["proxy/errors", ERROR("ERR002")], ["proxy/errors", ERROR("ERR003")]],
    },
    { name: "800-french", open: { ...ON_WITH_IP, storedLocale: "fr" }, steps: [] },
    { name: "800-french-close-dialog", open: { ...ON_WITH_IP, storedLocale: "fr" }, steps: [["app/close-requested", null]] },
    { name: "800-preview", open: { bridge: false }, steps: [] },
    { name: "600-proxy-on", open: { ...ON_WITH_IP, viewport: { width: 600, height: 600 } }, steps: [] },
    {
      name: "600-server-dialog",
      open: { viewport: { width: 600, height: 600 } },
      steps: [["proxy/errors", ERROR("ERR004")], ["server/status", SERVER_DOWN]],
    },
    { name: "360-close-dialog", open: { ...ON_WITH_IP, viewport: { width: 360, height: 640 } }, steps: [["app/close-requested", null]] },
    {
      name: "360-french-server-dialog",
      open: { storedLocale: "fr", viewport: { width: 360, height: 640 } },
      steps: [["server/status", SERVER_DOWN]],
    },
  ];
  for (const { name, open, steps } of shots) {
    test(name, async () => {
      const page = await suite.open(open);
      for (const [event, payload] of steps) await emit(page, event, payload);
      await page.evaluate(() => document.fonts.ready);
      await page.evaluate(() => document.activeElement?.blur());
      await screenshot(page, name);
    });
  }
});
