import en from "./messages/en.js";
import fr from "./messages/fr.js";

export const STORAGE_KEY = "quibel-proxy.locale";
export const DEFAULT_LOCALE = "en";

const tables = { en, fr };
const placeholder = /\{\{(\w+)\}\}/g;

let current = DEFAULT_LOCALE;
let translator = makeTranslator(current);
const listeners = new Set();

export function supportedLocales() {
  return ["en", "fr"];
}

export function normaliseLocale(text) {
  if (text === undefined || text === null) return DEFAULT_LOCALE;
  const code = String(text).slice(0, 2).toLowerCase();
  return supportedLocales().includes(code) ? code : DEFAULT_LOCALE;
}

// Own properties only, so that keys such as "app.constructor" find nothing.
export function lookup(table, key) {
  let value = table;
  for (const name of key.split(".")) {
    if (value === undefined || value === null || typeof value === "string") return undefined;
    if (typeof value !== "object" || !Object.hasOwn(value, name)) return undefined;
    value = value[name];
  }
  return value;
}

export function fill(text, values) {
  if (values === undefined || values === null) return text;
  return text.replace(placeholder, (_, name) => {
    const value = Object.hasOwn(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? "" : String(value);
  });
}

function makeTranslator(locale) {
  return (key, values) => {
    let text = lookup(tables[locale], key);
    if (text === undefined) text = lookup(tables[DEFAULT_LOCALE], key);
    if (typeof text !== "string") return key;
    return fill(text, values);
  };
}

export function locale() {
  return current;
}

export function t(key, values) {
  return translator(key, values);
}

// A new translator per language, handed to every listener on a change.
export function currentTranslator() {
  return translator;
}

export function onLocaleChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function setLocale(text) {
  const next = normaliseLocale(text);
  current = next;
  translator = makeTranslator(next);
  if (typeof document !== "undefined" && document.documentElement) {
    document.documentElement.lang = next;
  }
  for (const listener of [...listeners]) listener(translator, next);
  return next;
}

export function chooseLocale(text) {
  const next = setLocale(text);
  try {
    globalThis.window?.localStorage?.setItem(STORAGE_KEY, next);
  } catch {
    // Storage can be disabled; the choice then lasts for this page only.
  }
  return next;
}

export function initLocale() {
  const win = globalThis.window;
  if (win === undefined) return setLocale(DEFAULT_LOCALE);
  let stored = null;
  try {
    stored = win.localStorage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    stored = null;
  }
  if (typeof stored === "string" && stored !== "") return setLocale(stored);
  return setLocale(win.navigator?.language);
}
