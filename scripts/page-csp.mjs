// The Content-Security-Policy the window serves its page under: 'self' plus
// the SHA-256 of the page's one inline start-up script.
// The build embeds what this computes; the page tests check it.
// Run: node scripts/page-csp.mjs [path/to/index.html [out-file]]   (prints or writes the policy)
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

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

export function contentSecurityPolicy(html) {
  return `default-src 'self'; script-src 'self' '${inlineScriptHash(html)}'`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const page = process.argv[2] ?? fileURLToPath(new URL("../ui/index.html", import.meta.url));
  const policy = contentSecurityPolicy(readFileSync(page, "utf8"));
  if (process.argv[3]) writeFileSync(process.argv[3], `${policy}\n`);
  else console.log(policy);
}
