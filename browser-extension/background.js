// Reports the focused window's active tab to the Kelvora native-messaging host, which hands it to the
// time tracker on this computer. One message shape: {type: "focus", focused, private, title, url,
// windowTitle}. Nothing is reported for private windows, and user names and passwords are removed
// from addresses before they leave the browser.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const HOST = "ai.brantel.kelvora.browser";
// After a lost connection (the host ended, was killed, or is not installed yet) the extension
// connects again on its own, waiting 1 s, then 2 s, 4 s, ... up to a minute between attempts; a
// connection that held for longer than that starts the waits from 1 s again.
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 60000;
let port = null;
let connectedAt = 0;
let retryDelay = RETRY_FIRST_MS;
let retryTimer = null;

function scheduleReconnect() {
  if (retryTimer) {
    return;
  }
  const delay = retryDelay;
  retryDelay = Math.min(retryDelay * 2, RETRY_MAX_MS);
  retryTimer = setTimeout(() => {
    retryTimer = null;
    report(); // connects, and tells the new host the current state at once
  }, delay);
}

function connect() {
  if (port) {
    return port;
  }
  try {
    port = api.runtime.connectNative(HOST);
  } catch (error) {
    port = null;
    scheduleReconnect();
    return null;
  }
  connectedAt = Date.now();
  port.onDisconnect.addListener(() => {
    void api.runtime.lastError; // read, so the browser does not log it as unchecked
    port = null;
    if (Date.now() - connectedAt > RETRY_MAX_MS) {
      retryDelay = RETRY_FIRST_MS;
    }
    scheduleReconnect();
  });
  return port;
}

// The address without user name and password; addresses that do not parse are sent as they are and
// cleaned by the app.
function withoutCredentials(address) {
  try {
    const url = new URL(address);
    if (url.username || url.password) {
      url.username = "";
      url.password = "";
      return url.href;
    }
  } catch (error) {
    // not a URL the browser can parse
  }
  return address;
}

async function focusReport() {
  const win = await api.windows.getLastFocused({ populate: true, windowTypes: ["normal"] });
  if (!win || !win.focused) {
    return { type: "focus", focused: false };
  }
  if (win.incognito) {
    return { type: "focus", focused: true, private: true };
  }
  const tab = (win.tabs || []).find((candidate) => candidate.active);
  if (!tab || tab.incognito) {
    return { type: "focus", focused: true, private: Boolean(tab && tab.incognito) };
  }
  return {
    type: "focus",
    focused: true,
    private: false,
    title: tab.title || "",
    url: withoutCredentials(tab.url || ""),
    // Firefox tells the window's own title; Chromium-family browsers do not.
    windowTitle: typeof win.title === "string" ? win.title : "",
  };
}

let pending = null;

// Reports coalesce: a burst of tab events sends one message with the latest state.
function report() {
  if (pending) {
    return;
  }
  pending = setTimeout(async () => {
    pending = null;
    let message;
    try {
      message = await focusReport();
    } catch (error) {
      message = { type: "focus", focused: false };
    }
    const target = connect();
    if (!target) {
      return;
    }
    try {
      target.postMessage(message);
    } catch (error) {
      port = null;
      scheduleReconnect();
    }
  }, 50);
}

api.windows.onFocusChanged.addListener(report);
api.windows.onRemoved.addListener(report);
api.tabs.onActivated.addListener(report);
api.tabs.onRemoved.addListener(report);
api.tabs.onUpdated.addListener((tabId, change, tab) => {
  if (tab.active && (change.url !== undefined || change.title !== undefined)) {
    report();
  }
});
api.runtime.onStartup.addListener(report);
api.runtime.onInstalled.addListener(report);
report();
