import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { contentSecurityPolicy } from "../../../scripts/page-csp.mjs";

export const UI_ROOT = fileURLToPath(new URL("../../../ui/", import.meta.url));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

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
