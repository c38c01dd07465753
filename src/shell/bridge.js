// The window's host bridge, injected before any script of the page runs.
// Every request goes to the host, which decides what is allowed; this side only
// shapes promises and hands events to their listeners.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.quibel;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextId = 1;

  // The host answers with a JSON text: {"ok": result} or {"error": text}.
  // Requests travel as JSON text, so what JSON cannot hold (a BigInt, a cycle) rejects here
  // instead of leaving the promise unsettled.
  function request(message) {
    return new Promise((resolve) => resolve(post(JSON.stringify(message)))).then((answer) => {
      const parsed = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(parsed, "error")) throw parsed.error;
      return parsed.ok;
    });
  }

  function invoke(name, args = {}) {
    return request({ kind: "invoke", name: String(name), args: args ?? {} });
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    return request({ kind: "listen", event: name }).then(() => {
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return function unlisten() {
        const forEvent = listeners.get(name);
        if (!forEvent || !forEvent.delete(id)) return Promise.resolve();
        return request({ kind: "unlisten", event: name }).then(() => undefined);
      };
    });
  }

  function getVersion() {
    return request({ kind: "version" });
  }

  // Called by the host with one {event, payload} record per event, in order.
  function dispatch(record) {
    const forEvent = listeners.get(record.event);
    if (!forEvent) return;
    for (const handler of [...forEvent.values()]) {
      try {
        handler({ event: record.event, payload: record.payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // The web view keeps no storage on disk, so the host keeps the page's one remembered
  // setting and puts it back before the page's scripts run; writes of it go to the host too.
  const REMEMBERED = "quibel-proxy.locale";
  const storage = window.localStorage;
  const setItem = Storage.prototype.setItem;
  Object.defineProperty(Storage.prototype, "setItem", {
    value: function (key, value) {
      setItem.call(this, key, value);
      if (this === storage && String(key) === REMEMBERED) {
        request({ kind: "store", key: REMEMBERED, value: String(value) }).catch((error) => console.error(error));
      }
    },
    writable: true,
    enumerable: true,
    configurable: true,
  });

  // The host shows the window once the page has put its content together: the document and
  // its style sheet loaded, something in the body, its images decoded and its fonts ready.
  const loaded = new Promise((resolve) => addEventListener("load", resolve, { once: true }));
  const filled = new Promise((resolve) => {
    const check = () => Boolean(document.body && document.body.firstElementChild);
    if (check()) return resolve();
    const observer = new MutationObserver(() => {
      if (!check()) return;
      observer.disconnect();
      resolve();
    });
    observer.observe(document, { childList: true, subtree: true });
  });
  Promise.all([loaded, filled])
    .then(() => Promise.all([...document.images].map((image) => image.decode().catch(() => {}))))
    .then(() => document.fonts.ready)
    .finally(() => request({ kind: "ready" }))
    .catch((error) => console.error(error));

  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, "__QUIBEL_HOST__", fixed(Object.freeze({ invoke, listen, getVersion })));
  Object.defineProperty(window, "__QUIBEL_DISPATCH__", fixed(dispatch));
})();
