// The real client: a platform page from another loopback origin, in chromium, talking to
// the proxy the way the teaching platform does, with a robot behind it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { once } from "node:events";
import { launchChromium } from "../ui/support/chromium.mjs";
import { freePort, lines } from "./support/process.mjs";

const build = process.env.QUIBEL_BUILD_DIR;
const skip = build ? false : "QUIBEL_BUILD_DIR is not set: the proxy is not built";

let robot, proxy, proxyLine, site, browser, proxyPort;

before(async () => {
  if (skip) return;
  robot = spawn(`${build}/test_robot`, [], { stdio: ["pipe", "pipe", "inherit"] });
  const robotPort = Number(await lines(robot)());
  proxyPort = await freePort();
  proxy = spawn(`${build}/quibel-proxy`, ["--headless"], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, QUIBEL_PROXY_PORT: String(proxyPort), ROBOT_PORT_LOCALHOST: String(robotPort), DISPLAY: "" },
  });
  proxyLine = lines(proxy);
  const status = JSON.parse(await proxyLine());
  assert.equal(status.event, "server/status");
  assert.equal(status.payload.is_running, true);
  // The platform: a plain page on another origin (localhost, not 127.0.0.1).
  site = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" }).end("<!doctype html><title>platform</title>");
  });
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  site?.close();
  proxy?.kill("SIGTERM");
  robot?.stdin.end();
  if (proxy) await once(proxy, "exit");
});

test("the platform reaches the robot through the proxy", { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(`http://localhost:${site.address().port}/`);
  const base = `127.0.0.1:${proxyPort}`;

  // Control plane: the state, then the robot's address.
  const first = await page.evaluate(async (base) => {
    window.control = new WebSocket(`ws://${base}/proxy/status`);
    window.inbox = [];
    window.control.onmessage = (e) => window.inbox.push(JSON.parse(e.data));
    await new Promise((r) => (window.control.onopen = r));
    while (!window.inbox.length) await new Promise((r) => setTimeout(r, 10));
    return window.inbox.shift();
  }, base);
  assert.deepEqual(first, { type: "proxy_status", version: 1, status: false, ip: null });

  const nextEvent = () =>
    page.evaluate(async () => {
      while (!window.inbox.length) await new Promise((r) => setTimeout(r, 10));
      return window.inbox.shift();
    });
  await page.evaluate(() =>
    window.control.send(JSON.stringify({ type: "ip", action: "set", payload: { ip: "127.0.0.1" } })),
  );
  assert.deepEqual(await nextEvent(), { type: "ip", action: "set", payload: { ip: "127.0.0.1" } });

  // The user switches the proxy on in the window.
  proxy.stdin.write("start_proxy\n");
  assert.deepEqual(await nextEvent(), { type: "status", action: "set", payload: { status: true } });

  // A credentialed request with a custom header: the browser sends a preflight first and
  // must accept our answers to hand the robot's reply to the page.
  const answer = await page.evaluate(async (base) => {
    const r = await fetch(`http://${base}/api/info?x=1`, {
      method: "POST",
      credentials: "include",
      headers: { "X-Token": "abc", "Content-Type": "application/json" },
      body: JSON.stringify({ a: 1 }),
    });
    return { status: r.status, json: await r.json() };
  }, base);
  assert.equal(answer.status, 200);
  assert.deepEqual(answer.json, { method: "POST", target: "/api/info?x=1", "x-token": "abc", body: '{"a":1}' });

  // A relayed WebSocket session: text goes to the robot and its echo comes back.
  const echoed = await page.evaluate(async (base) => {
    const ws = new WebSocket(`ws://${base}/stream?room=1`);
    await new Promise((r, j) => ((ws.onopen = r), (ws.onerror = j)));
    const got = [];
    ws.onmessage = (e) => got.push(e.data);
    for (const text of ["hello", "été 🤖", "third"]) ws.send(text);
    while (got.length < 3) await new Promise((r) => setTimeout(r, 10));
    ws.close();
    return got;
  }, base);
  assert.deepEqual(echoed, ["hello", "été 🤖", "third"]);

  // Switched off: the page's request is refused with the reason, readable across origins.
  proxy.stdin.write("stop_proxy\n");
  assert.deepEqual(await nextEvent(), { type: "status", action: "set", payload: { status: false } });
  const refused = await page.evaluate(async (base) => {
    const r = await fetch(`http://${base}/api/info`, { credentials: "include" });
    return { status: r.status, text: await r.text() };
  }, base);
  assert.equal(refused.status, 404);
  assert.equal(refused.text, "Proxy is not activated, please activate the proxy. : no error captured");
  const error = await nextEvent();
  assert.equal(error.payload.error_code, "proxy-not-running-http");
  await page.close();
});
