import { inAppWindow, invoke, listen, getVersion } from "./host.js";
import {
  chooseLocale,
  currentTranslator,
  initLocale,
  locale,
  onLocaleChange,
  supportedLocales,
} from "./i18n.js";

export const RETRY_DELAY_MS = 300;
export const NOTICE_LIFETIME_MS = 10000;

const PRODUCT_NAME = "Quibel Activities Proxy";
const NOTICE_KEY = "app.errors.internal";

// Subscribed in this order, each after the previous one is in place.
const EVENTS = ["proxy/status", "proxy/ip", "proxy/errors", "app/close-requested", "server/status"];

export function noticeText(translate, notice) {
  const text = translate(NOTICE_KEY, { code: notice.errorCode });
  if (text !== NOTICE_KEY) return text;
  return `${notice.fallbackMessage} (code: ${notice.errorCode})`;
}

function textOrNull(value) {
  return typeof value === "string" && value !== "" ? value : null;
}

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (name === "class") node.className = value;
    else if (name === "text") node.textContent = value;
    else if (name === "onclick") node.addEventListener("click", value);
    else node.setAttribute(name, value);
  }
  node.append(...children);
  return node;
}

// A place in the document where one node is present or absent.
function slot(parent) {
  const anchor = document.createComment("");
  parent.append(anchor);
  let shown = null;
  return (node) => {
    if (node === shown) return false;
    shown?.remove();
    if (node) anchor.after(node);
    shown = node;
    return node !== null;
  };
}

function release(unlisten) {
  try {
    Promise.resolve(unlisten()).catch(() => {});
  } catch {
    // The subscription is gone either way.
  }
}

export function mount(root) {
  initLocale();
  const inApp = inAppWindow();
  let translate = currentTranslator();
  let tornDown = false;
  let retryTimer = null;
  const unlisteners = [];

  const state = {
    proxyOn: false,
    ip: null,
    serverRunning: true,
    serverErrorReason: null,
    serverPort: 0,
    version: null,
    closeShown: false,
    closing: false,
    retrying: false,
    notices: [],
    nextNoticeId: 0,
  };

  // Card
  const languageLabel = el("span", { class: "sr-only" });
  const languageSelect = el("select", { class: "language-select" });
  const languageOptions = supportedLocales().map((code) => el("option", { value: code }));
  languageSelect.append(...languageOptions);
  languageSelect.addEventListener("change", () => chooseLocale(languageSelect.value));
  const languageWrap = el("label", { class: "language-select-wrap" }, [languageLabel, languageSelect]);

  const subtitle = el("p", { class: "subtitle" });
  const statusImage = el("img", { alt: "" });
  const statusText = el("span", { class: "status-text" });
  const statusLine = el("p", { class: "status" }, [
    el("span", { class: "status-icon", "aria-hidden": "true" }, [statusImage]),
    statusText,
  ]);
  const enableButton = el("button", { type: "button", class: "toggle-button", onclick: onEnable });
  const disableButton = el("button", { type: "button", class: "toggle-button", onclick: onDisable });
  const toggleGroup = el("div", { class: "toggle-group", role: "group" }, [
    enableButton,
    disableButton,
  ]);
  const main = el("main", { class: "container" }, [
    el("div", { class: "card" }, [
      el("h1", { class: "sr-only", text: PRODUCT_NAME }),
      languageWrap,
      el("img", { class: "brand-logo", src: "/Logo_QUIBELactivities.png", alt: PRODUCT_NAME }),
      subtitle,
      statusLine,
      toggleGroup,
    ]),
  ]);

  // Server dialog
  const serverTitle = el("h2", { id: "server-error-title", class: "modal-server-error-title" });
  const serverBody = el("p", { id: "server-error-desc", class: "modal-server-error-body" });
  const retryButton = el("button", { type: "button", class: "btn-retry-server", onclick: onRetry });
  const serverDialog = el("div", { class: "modal-backdrop modal-backdrop-server-error", role: "presentation" }, [
    el(
      "div",
      {
        class: "modal modal-server-error",
        role: "alertdialog",
        "aria-modal": "true",
        "aria-labelledby": "server-error-title",
        "aria-describedby": "server-error-desc",
      },
      [serverTitle, serverBody, el("div", { class: "modal-server-error-actions" }, [retryButton])],
    ),
  ]);

  // Close dialog
  const closeButton = el("button", { type: "button", class: "modal-close", onclick: onCancel }, [
    el("span", { class: "modal-close-icon", "aria-hidden": "true" }),
  ]);
  const closeWarning = el("p", { id: "close-modal-title", class: "modal-warning" });
  const closeQuestion = el("p", { class: "modal-question" });
  const cancelButton = el("button", { type: "button", class: "btn-cancel", onclick: onCancel });
  const confirmButton = el("button", { type: "button", class: "btn-confirm", onclick: onConfirm });
  const closeDialog = el("div", { class: "modal-backdrop", role: "presentation" }, [
    el("div", { class: "modal", role: "dialog", "aria-modal": "true", "aria-labelledby": "close-modal-title" }, [
      closeButton,
      closeWarning,
      closeQuestion,
      el("div", { class: "modal-actions" }, [cancelButton, confirmButton]),
    ]),
  ]);

  const footer = el("p", { class: "app-footer" });
  const toasts = el("div", { class: "toast-container" });
  const toastNodes = new Map();

  root.append(main);
  const showServerDialog = slot(root);
  const showCloseDialog = slot(root);
  const showFooter = slot(root);
  root.append(toasts);

  let retryContent = "";
  let serverWasShown = false;

  function render() {
    const tr = translate;
    document.title = tr("app.meta.title");

    languageWrap.setAttribute("aria-label", tr("app.meta.language_label"));
    languageLabel.textContent = tr("app.meta.language_label");
    for (const option of languageOptions) {
      option.textContent = tr(`app.meta.language_option.${option.value}`);
    }
    languageSelect.value = locale();

    subtitle.textContent = tr("app.proxy.subtitle");
    const icon = state.proxyOn ? "/valid.svg" : "/incorrect.svg";
    if (statusImage.getAttribute("src") !== icon) statusImage.setAttribute("src", icon);
    statusText.textContent = tr(state.proxyOn ? "app.proxy.status.enabled" : "app.proxy.status.disabled");

    toggleGroup.setAttribute("aria-label", tr("app.proxy.controls.group_label"));
    for (const [button, on, key] of [
      [enableButton, state.proxyOn, "app.proxy.controls.enabled"],
      [disableButton, !state.proxyOn, "app.proxy.controls.disabled"],
    ]) {
      button.textContent = tr(key);
      button.classList.toggle("toggle-active", on);
      button.setAttribute("aria-pressed", String(on));
    }

    serverTitle.textContent = tr("app.proxy.server.title");
    serverBody.textContent =
      state.serverErrorReason === "port_already_in_use"
        ? tr("app.proxy.server.port_in_use", { port: state.serverPort })
        : tr("app.proxy.server.generic_error");
    retryButton.disabled = state.retrying;
    const retryText = tr(state.retrying ? "app.proxy.server.retrying" : "app.proxy.server.retry");
    // Rebuilt only on change, so the spinner's turn is not restarted.
    if (retryContent !== `${state.retrying}|${retryText}`) {
      retryContent = `${state.retrying}|${retryText}`;
      retryButton.replaceChildren(
        ...(state.retrying ? [el("span", { class: "retry-spinner", "aria-hidden": "true" })] : []),
        retryText,
      );
    }

    closeButton.setAttribute("aria-label", tr("app.proxy.close_modal.close_label"));
    closeWarning.textContent = tr("app.proxy.close_modal.warning");
    closeQuestion.textContent = tr("app.proxy.close_modal.question");
    cancelButton.textContent = tr("app.proxy.close_modal.cancel");
    confirmButton.disabled = state.closing;
    confirmButton.textContent = tr(
      state.closing ? "app.proxy.close_modal.confirming" : "app.proxy.close_modal.confirm",
    );

    const footerParts = [];
    if (state.ip) footerParts.push(el("span", { text: tr("app.proxy.ip", { ip: state.ip }) }));
    if (state.version) {
      footerParts.push(
        el("span", {
          text: `v${state.version}`,
          "aria-label": tr("app.proxy.version_label", { version: state.version }),
        }),
      );
    }
    footer.replaceChildren(...footerParts);
    showFooter(footerParts.length > 0 ? footer : null);

    renderNotices(tr);

    const serverShown = !state.serverRunning;
    const serverAppeared = showServerDialog(serverShown ? serverDialog : null);
    const closeAppeared = showCloseDialog(state.closeShown ? closeDialog : null);
    // Keyboard focus stays inside the topmost dialog.
    main.inert = serverShown || state.closeShown;
    toasts.inert = serverShown || state.closeShown;
    closeDialog.inert = serverShown;
    if (serverAppeared) retryButton.focus();
    else if (!serverShown && state.closeShown && (closeAppeared || serverWasShown)) cancelButton.focus();
    serverWasShown = serverShown;
  }

  function renderNotices(tr) {
    const live = new Set(state.notices.map((notice) => notice.id));
    for (const [id, node] of toastNodes) {
      if (!live.has(id)) {
        node.remove();
        toastNodes.delete(id);
      }
    }
    for (const notice of state.notices) {
      let node = toastNodes.get(notice.id);
      if (!node) {
        node = el("div", { class: "toast", role: "alert" }, [
          el("span", { class: "toast-icon", "aria-hidden": "true", text: "!" }),
          el("span", { class: "toast-message" }),
          el("button", { type: "button", class: "close-btn", onclick: () => removeNotice(notice.id) }, [
            el("span", { "aria-hidden": "true", text: "\u00d7" }),
          ]),
        ]);
        toastNodes.set(notice.id, node);
        toasts.append(node);
      }
      node.querySelector(".toast-message").textContent = noticeText(tr, notice);
      node.querySelector(".close-btn").setAttribute("aria-label", tr("app.proxy.close_modal.close_label"));
    }
  }

  function addNotice(errorCode, fallbackMessage) {
    const id = state.nextNoticeId;
    state.nextNoticeId += 1;
    const notice = { id, errorCode, fallbackMessage, timeoutId: null };
    notice.timeoutId = setTimeout(() => removeNotice(id), NOTICE_LIFETIME_MS);
    state.notices.push(notice);
  }

  function removeNotice(id) {
    const index = state.notices.findIndex((notice) => notice.id === id);
    if (index === -1) return;
    clearTimeout(state.notices[index].timeoutId);
    state.notices.splice(index, 1);
    render();
  }

  function applyServerStatus(status) {
    state.serverRunning = status?.is_running !== false;
    state.serverErrorReason = textOrNull(status?.error_reason);
    state.serverPort = Number.isInteger(status?.port) ? status.port : 0;
  }

  const handlers = {
    "proxy/status": (payload) => {
      state.proxyOn = payload?.status === true;
    },
    "proxy/ip": (payload) => {
      state.ip = textOrNull(payload?.ip);
    },
    "proxy/errors": (payload) => {
      addNotice(String(payload?.error_code ?? ""), String(payload?.error_message ?? ""));
    },
    "app/close-requested": () => {
      state.closeShown = true;
    },
    "server/status": applyServerStatus,
  };

  function onEnable() {
    if (!inApp || state.proxyOn) return;
    invoke("start_proxy").catch(() => {});
  }

  function onDisable() {
    if (!inApp || !state.proxyOn) return;
    invoke("stop_proxy").catch(() => {});
  }

  function onRetry() {
    if (!inApp || state.retrying) return;
    state.retrying = true;
    render();
    retryTimer = setTimeout(() => {
      retryTimer = null;
      invoke("retry_start_server")
        .catch(() => {})
        .then(() => {
          state.retrying = false;
          if (!tornDown) render();
        });
    }, RETRY_DELAY_MS);
  }

  function onCancel() {
    state.closeShown = false;
    render();
  }

  function onConfirm() {
    if (!inApp || state.closing) return;
    state.closing = true;
    render();
    // The application exits on success; a refusal lets the user try again.
    invoke("close_app").catch(() => {
      state.closing = false;
      if (!tornDown) render();
    });
  }

  async function start() {
    let results;
    try {
      results = await Promise.all([
        invoke("get_proxy_state"),
        invoke("get_server_status"),
        getVersion().catch(() => null),
      ]);
    } catch {
      return;
    }
    if (tornDown) return;
    const [proxy, server, version] = results;
    state.proxyOn = proxy?.status === true;
    state.ip = textOrNull(proxy?.ip);
    applyServerStatus(server);
    state.version = textOrNull(version);
    render();

    for (const name of EVENTS) {
      let unlisten;
      try {
        unlisten = await listen(name, (event) => {
          if (tornDown) return;
          handlers[name](event?.payload);
          render();
        });
      } catch {
        continue;
      }
      if (tornDown) {
        release(unlisten);
        return;
      }
      unlisteners.push(unlisten);
    }
  }

  const stopFollowingLocale = onLocaleChange((next) => {
    translate = next;
    render();
  });

  if (!inApp) state.version = "preview";
  render();
  if (inApp) start();

  return function unmount() {
    if (tornDown) return;
    tornDown = true;
    stopFollowingLocale();
    clearTimeout(retryTimer);
    for (const notice of state.notices) clearTimeout(notice.timeoutId);
    for (const unlisten of unlisteners.splice(0)) release(unlisten);
  };
}
