// A locked-down proxy in chromium: a page of a listed origin is served, a page of another
// origin (differing only in port) and a page under a rebound host name are not.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { once } from "node:events";
import { launchChromium } from "../ui/support/chromium.mjs";
import { freePort, lines } from "./support/process.mjs";

const build = process.env.QUIBEL_BUILD_DIR;
const skip = build ? false : "QUIBEL_BUILD_DIR is not set: the proxy is not built";

// A plain page on a loopback port of its own.
async function site() {
  const server = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" }).end("<!doctype html><title>platform</title>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

let robot, robotPort, proxy, proxyLine, listed, unlisted, browser, proxyPort, config;

// What the robot received, asked of it directly.
async function seen() {
  const r = await fetch(`http://127.0.0.1:${robotPort}/seen`);
  return r.json();
}

before(async () => {
  if (skip) return;
  robot = spawn(`${build}/test_robot`, [], { stdio: ["pipe", "pipe", "inherit"] });
  robotPort = Number(await lines(robot)());
  listed = await site();
  unlisted = await site();
  proxyPort = await freePort();
  // An empty settings folder, so that no settings file of this machine's user takes part.
  config = mkdtempSync(join(tmpdir(), "quibel-lockdown-"));
  const origins = [`http://localhost:${listed.address().port}`, `http://rebind.test:${listed.address().port}`];
  proxy = spawn(`${build}/quibel-proxy`, ["--headless"], {
    stdio: ["pipe", "pipe", "pipe"],
    env: {
      ...process.env,
      QUIBEL_PROXY_PORT: String(proxyPort),
      ROBOT_PORT_LOCALHOST: String(robotPort),
      QUIBEL_PROXY_ALLOWED_ORIGINS: origins.join(","),
      XDG_CONFIG_HOME: config,
      DISPLAY: "",
    },
  });
  proxyLine = lines(proxy);
  const status = JSON.parse(await proxyLine());
  assert.equal(status.event, "server/status");
  assert.equal(status.payload.is_running, true);
  // rebind.test stands for a name whose owner made it resolve to this computer.
  browser = await launchChromium(["--host-resolver-rules=MAP rebind.test 127.0.0.1"]);

  // The listed page sets the robot's address; the user switches the proxy on.
  const page = await browser.newPage();
  await page.goto(`http://localhost:${listed.address().port}/`);
  await page.evaluate(async (base) => {
    const ws = new WebSocket(`ws://${base}/proxy/status`);
    const inbox = [];
    ws.onmessage = (e) => inbox.push(JSON.parse(e.data));
    await new Promise((r, j) => ((ws.onopen = r), (ws.onerror = j)));
    ws.send(JSON.stringify({ type: "ip", action: "set", payload: { ip: "127.0.0.1" } }));
    while (!inbox.some((m) => m.type === "ip")) await new Promise((r) => setTimeout(r, 10));
    ws.close();
  }, `127.0.0.1:${proxyPort}`);
  await page.close();
  proxy.stdin.write("start_proxy\n");
  for (;;) {
    const event = JSON.parse(await proxyLine());
    if (event.command === "start_proxy") break;
  }
});

after(async () => {
  await browser?.close();
  listed?.close();
  unlisted?.close();
  proxy?.kill("SIGTERM");
  robot?.stdin.end();
  if (proxy) await once(proxy, "exit");
  if (config) rmSync(config, { recursive: true, force: true });
});

// What a page can do with the proxy: a preflighted request, the control plane and the relay.
// Runs in the page, so it takes everything it needs as its argument.
const tryEverything = async ([base, tag]) => {
  const outcome = {};
  try {
    const r = await fetch(`http://${base}/api/put?from=${tag}`, {
      method: "PUT",
      credentials: "include",
      headers: { "X-Token": "abc", "Content-Type": "application/json" },
      body: "{}",
    });
    outcome.put = { status: r.status, json: await r.json() };
  } catch (e) {
    outcome.put = e.name;
  }
  try {
    const r = await fetch(`http://${base}/api/simple?from=${tag}`, { credentials: "include" });
    outcome.simple = r.status;
  } catch (e) {
    outcome.simple = e.name;
  }
  const open = (path) =>
    new Promise((resolve) => {
      const ws = new WebSocket(`ws://${base}${path}`);
      ws.onopen = () => {
        ws.close();
        resolve("open");
      };
      ws.onerror = () => resolve("error");
    });
  outcome.controlPlane = await open("/proxy/status");
  outcome.relay = await open("/stream");
  return outcome;
};

test("a page of a listed origin is served", { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(`http://localhost:${listed.address().port}/`);
  const outcome = await page.evaluate(tryEverything, [`127.0.0.1:${proxyPort}`, "listed"]);
  assert.deepEqual(outcome, {
    put: { status: 200, json: { method: "PUT", target: "/api/put?from=listed", "x-token": "abc", body: "{}" } },
    simple: 200,
    controlPlane: "open",
    relay: "open",
  });
  await page.close();
});

test("a page of an origin differing only in port is blocked", { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(`http://localhost:${unlisted.address().port}/`);
  const outcome = await page.evaluate(tryEverything, [`127.0.0.1:${proxyPort}`, "unlisted"]);
  assert.deepEqual(outcome, { put: "TypeError", simple: "TypeError", controlPlane: "error", relay: "error" });
  // The preflighted request never reached the robot; the simple one did, unreadable to the page.
  const log = await seen();
  assert.ok(!log.some((line) => line.includes("from=unlisted") && line.startsWith("PUT")), log.join("\n"));
  assert.ok(log.includes("GET /api/simple?from=unlisted"), log.join("\n"));
  await page.close();
});

test("a page reaching the proxy under a rebound name is refused", { skip }, async () => {
  const page = await browser.newPage();
  // The page's origin is listed: only its host name stands in the way.
  await page.goto(`http://rebind.test:${listed.address().port}/`);
  const rebound = await page.evaluate(tryEverything, [`rebind.test:${proxyPort}`, "rebound"]);
  assert.deepEqual(rebound, { put: "TypeError", simple: "TypeError", controlPlane: "error", relay: "error" });
  const direct = await page.evaluate(tryEverything, [`127.0.0.1:${proxyPort}`, "direct"]);
  assert.equal(direct.put.status, 200);
  assert.equal(direct.relay, "open");
  const log = await seen();
  assert.ok(!log.some((line) => line.includes("from=rebound")), log.join("\n"));
  await page.close();
});
