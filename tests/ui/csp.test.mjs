import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, test } from "node:test";
import { contentSecurityPolicy, inlineScriptHash, inlineScripts } from "../../scripts/page-csp.mjs";

describe("page policy", () => {
  test("hashes a script's text the way the browser does", () => {
    // The hash chromium names when it refuses this very script.
    assert.equal(
      inlineScriptHash("<script>window.__injected = true;</script>"),
      "sha256-K/D3jrfkfqjDAw9r/Lx5DHLevLcIFtVLNB6h4f4IJGY=",
    );
  });

  const cases = [
    ['<script src="/a.js"></script><script type="module">\n  go();\n</script>', ["\n  go();\n"]],
    ["<SCRIPT>a()</SCRIPT ><script src='/b.js'></script>", ["a()"]],
    ['<script type="module" src="/app.js"></script>', []],
    ["<script>a()</script><script>b()</script>", ["a()", "b()"]],
  ];
  for (const [html, want] of cases) {
    test(`finds ${want.length} inline script(s) in ${JSON.stringify(html)}`, () => {
      assert.deepEqual(inlineScripts(html), want);
    });
  }

  test("refuses a page without exactly one inline script", () => {
    assert.throws(() => inlineScriptHash("<p>no script</p>"), /one inline script/);
    assert.throws(() => inlineScriptHash("<script>a()</script><script>b()</script>"), /one inline script/);
  });

  test("the page has one inline script and nothing that the policy would refuse", async () => {
    const html = await readFile(new URL("../../ui/index.html", import.meta.url), "utf8");
    assert.match(contentSecurityPolicy(html), /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
    assert.doesNotMatch(html, /\son[a-z]+\s*=|\sstyle\s*=|<style/i);
  });
});
