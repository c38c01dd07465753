import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";
import {
  chooseLocale,
  currentTranslator,
  initLocale,
  locale,
  lookup,
  normaliseLocale,
  onLocaleChange,
  setLocale,
  supportedLocales,
  t,
} from "../../ui/i18n.js";
import { noticeText } from "../../ui/app.js";
import en from "../../ui/messages/en.js";
import fr from "../../ui/messages/fr.js";

// A stand-in for the web view: its language tag, its local storage and the
// document root whose lang attribute the language setter keeps.
function fakeWindow({ language, stored, storageFails = false } = {}) {
  const items = new Map(stored === undefined ? [] : [["quibel-proxy.locale", stored]]);
  const localStorage = {
    getItem(key) {
      if (storageFails) throw new Error("storage disabled");
      return items.has(key) ? items.get(key) : null;
    },
    setItem(key, value) {
      if (storageFails) throw new Error("storage disabled");
      items.set(key, String(value));
    },
  };
  const win = { navigator: language === undefined ? {} : { language }, localStorage };
  globalThis.window = win;
  globalThis.document = { documentElement: { lang: "en" } };
  return { items, root: globalThis.document.documentElement };
}

afterEach(() => {
  delete globalThis.window;
  delete globalThis.document;
  setLocale("en");
});

describe("language normalisation", () => {
  const cases = [
    ["fr-CA", "fr"],
    ["FR", "fr"],
    ["fr", "fr"],
    ["Fr_be", "fr"],
    ["en-GB", "en"],
    ["de-DE", "en"],
    ["", "en"],
    [undefined, "en"],
    [null, "en"],
    ["f", "en"],
    [" fr", "en"],
    ["french", "fr"],
  ];
  for (const [text, want] of cases) {
    test(`${JSON.stringify(text)} gives ${want}`, () => assert.equal(normaliseLocale(text), want));
  }

  test("the supported list is a fresh copy each time", () => {
    const list = supportedLocales();
    assert.deepEqual(list, ["en", "fr"]);
    list.push("de");
    assert.deepEqual(supportedLocales(), ["en", "fr"]);
  });
});

describe("translation", () => {
  const cases = [
    { locale: "en", key: "app.proxy.ip", values: { ip: "192.168.1.20" }, want: "Robot IP: 192.168.1.20" },
    { locale: "fr", key: "app.proxy.ip", values: { ip: "192.168.1.20" }, want: "IP robot: 192.168.1.20" },
    { locale: "en", key: "app.proxy.ip", values: { ip: null }, want: "Robot IP: " },
    { locale: "en", key: "app.proxy.ip", values: {}, want: "Robot IP: " },
    { locale: "en", key: "app.proxy.ip", values: undefined, want: "Robot IP: {{ip}}" },
    { locale: "en", key: "app.proxy.server.port_in_use", values: { port: 14115 }, want: "Port 14115 is already in use. Stop the other program using it, then try again." },
    { locale: "fr", key: "app.proxy.close_modal.question", values: undefined, want: "Fermer Quibel Activities Proxy ?" },
    { locale: "fr", key: "app.proxy.server.retrying", values: undefined, want: "Nouvel essai..." },
    { locale: "fr", key: "app.errors.internal", values: { code: "ERR003" }, want: "Veuillez vérifier votre connexion wifi et sa stabilité. Quibel Proxy n'a pas réussi à se connecter à Quibel Activities. (code : ERR003)" },
    { locale: "en", key: "app.proxy", values: undefined, want: "app.proxy" },
    { locale: "fr", key: "app.proxy.status", values: undefined, want: "app.proxy.status" },
    { locale: "en", key: "app.nothing.here", values: undefined, want: "app.nothing.here" },
    { locale: "en", key: "app.proxy.ip.deeper", values: undefined, want: "app.proxy.ip.deeper" },
    { locale: "en", key: "app.constructor", values: undefined, want: "app.constructor" },
    { locale: "en", key: "", values: undefined, want: "" },
  ];
  for (const { locale: code, key, values, want } of cases) {
    test(`${code} ${JSON.stringify(key)} with ${JSON.stringify(values)}`, () => {
      setLocale(code);
      assert.equal(t(key, values), want);
    });
  }

  test("placeholders take any value as text and leave spaced braces alone", () => {
    setLocale("en");
    const translate = currentTranslator();
    assert.equal(translate("app.proxy.version_label", { version: 0 }), "Application version 0");
    assert.equal(translate("app.proxy.version_label", { version: false }), "Application version false");
    assert.equal(
      translate("app.proxy.version_label", { version: "{{ version }} and {{code}}", code: "x" }),
      "Application version {{ version }} and {{code}}",
    );
  });

  test("a key missing from the French table falls back to English", () => {
    setLocale("fr");
    const saved = fr.app.proxy.subtitle;
    delete fr.app.proxy.subtitle;
    try {
      assert.equal(t("app.proxy.subtitle"), en.app.proxy.subtitle);
    } finally {
      fr.app.proxy.subtitle = saved;
    }
  });

  test("lookup stops at strings and missing names", () => {
    assert.equal(lookup(en, "app.proxy.ip"), "Robot IP: {{ip}}");
    assert.equal(lookup(en, "app.proxy.ip.x"), undefined);
    assert.equal(lookup(en, "app.missing.x"), undefined);
    assert.equal(typeof lookup(en, "app.proxy.server"), "object");
  });

  test("both tables hold the same keys", () => {
    const keys = (table, prefix = "") =>
      Object.entries(table).flatMap(([name, value]) =>
        typeof value === "string" ? [prefix + name] : keys(value, `${prefix}${name}.`),
      );
    assert.deepEqual(keys(fr).sort(), keys(en).sort());
  });
});

describe("choosing the language", () => {
  const cases = [
    { name: "web view tag fr-CA", window: { language: "fr-CA" }, want: "fr" },
    { name: "web view tag de-DE", window: { language: "de-DE" }, want: "en" },
    { name: "empty web view tag", window: { language: "" }, want: "en" },
    { name: "no web view tag", window: {}, want: "en" },
    { name: "stored fr beats an English web view", window: { language: "en-US", stored: "fr" }, want: "fr" },
    { name: "stored en beats a French web view", window: { language: "fr-FR", stored: "en" }, want: "en" },
    { name: "stored value of no supported language", window: { language: "fr-FR", stored: "de" }, want: "en" },
    { name: "empty stored value defers to the web view", window: { language: "fr-FR", stored: "" }, want: "fr" },
    { name: "unreadable storage defers to the web view", window: { language: "fr", storageFails: true }, want: "fr" },
  ];
  for (const { name, window: setup, want } of cases) {
    test(`start-up: ${name}`, () => {
      const { items, root } = fakeWindow(setup);
      const before = new Map(items);
      assert.equal(initLocale(), want);
      assert.equal(locale(), want);
      assert.equal(root.lang, want);
      assert.deepEqual(items, before, "start-up stores nothing");
    });
  }

  test("outside a browser the language is English", () => {
    setLocale("fr");
    assert.equal(initLocale(), "en");
    assert.equal(locale(), "en");
  });

  test("a pick is normalised, stored, set on the root and announced with a new translator", () => {
    const { items, root } = fakeWindow({ language: "en-US" });
    initLocale();
    const before = currentTranslator();
    const heard = [];
    const stop = onLocaleChange((translate, code) => heard.push([translate, code]));
    try {
      assert.equal(chooseLocale("FR-be"), "fr");
      assert.equal(items.get("quibel-proxy.locale"), "fr");
      assert.equal(root.lang, "fr");
      assert.equal(heard.length, 1);
      assert.notEqual(heard[0][0], before);
      assert.equal(heard[0][0]("app.proxy.controls.enabled"), "Activé");
      assert.equal(heard[0][1], "fr");
      assert.equal(initLocale(), "fr", "the stored pick wins on the next start");
    } finally {
      stop();
    }
    const count = heard.length;
    chooseLocale("en");
    assert.equal(heard.length, count, "no announcement after unsubscribing");
  });

  test("a pick still applies when storage refuses it", () => {
    fakeWindow({ language: "en-US", storageFails: true });
    assert.equal(chooseLocale("fr"), "fr");
    assert.equal(locale(), "fr");
  });
});

describe("notice text", () => {
  const notice = { id: 0, errorCode: "ERR002", fallbackMessage: "Robot unreachable" };

  test("is the translated internal error with the event's code", () => {
    setLocale("en");
    assert.equal(
      noticeText(currentTranslator(), notice),
      "Please verify your wifi connection and stability. Quibel Proxy failed to connect to Quibel Activities. (code: ERR002)",
    );
  });

  test("falls back to the event's own message when no table holds the text", () => {
    assert.equal(noticeText((key) => key, notice), "Robot unreachable (code: ERR002)");
  });
});
