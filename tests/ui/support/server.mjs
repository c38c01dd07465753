import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

export const UI_ROOT = fileURLToPath(new URL("../../../ui/", import.meta.url));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// The text of every <script> element without a src attribute, byte for byte:
// the hash covers exactly what lies between the tags.
export function inlineScripts(html) {
  const scripts = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(match[1])) scripts.push(match[2]);
  }
  return scripts;
}

export function inlineScriptHash(html) {
  const scripts = inlineScripts(html);
  if (scripts.length !== 1) throw new Error(`expected one inline script, found ${scripts.length}`);
  return `sha256-${createHash("sha256").update(scripts[0], "utf8").digest("base64")}`;
}

// The policy the application window serves the page under.
export function contentSecurityPolicy(html) {
  return `default-src 'self'; script-src 'self' '${inlineScriptHash(html)}'`;
}

// Serves ui/ on a free loopback port, every answer under the window's policy.
export async function startServer(root = UI_ROOT) {
  const policy = contentSecurityPolicy(await readFile(join(root, "index.html"), "utf8"));
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    const relative = normalize(decodeURIComponent(path === "/" ? "/index.html" : path));
    const file = join(root, relative);
    const headers = { "Content-Security-Policy": policy, "Cache-Control": "no-store" };
    if (!file.startsWith(root.endsWith(sep) ? root : root + sep)) {
      response.writeHead(403, headers).end();
      return;
    }
    try {
      const body = await readFile(file);
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      response.writeHead(200, { ...headers, "Content-Type": type }).end(body);
    } catch {
      response.writeHead(404, { ...headers, "Content-Type": "text/plain" }).end("not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    policy,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
