// The only module that touches the window's host bridge. The page runs inside
// the application window exactly when the bridge object exists.

function bridge() {
  return globalThis.window?.__QUIBEL_HOST__;
}

export function inAppWindow() {
  return bridge() !== undefined && bridge() !== null;
}

// A bridge that throws instead of rejecting still yields a rejected promise.
function call(method, ...args) {
  return new Promise((resolve) => resolve(bridge()[method](...args)));
}

export function invoke(name, args = {}) {
  return call("invoke", name, args);
}

// Resolves to the unlisten function; the handler gets {event, payload}.
export function listen(event, handler) {
  return call("listen", event, handler);
}

export function getVersion() {
  return call("getVersion");
}
