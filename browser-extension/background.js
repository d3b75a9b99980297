// Reports the focused window's active tab to the Kelvora native-messaging host, which hands it to the
// time tracker on this computer. One message shape: {type: "focus", focused, private, title, url,
// windowTitle}. Nothing is reported for private windows, and user names and passwords are removed
// from addresses before they leave the browser.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const HOST = "ai.brantel.kelvora.browser";
let port = null;

function connect() {
  if (port) {
    return port;
  }
  try {
    port = api.runtime.connectNative(HOST);
  } catch (error) {
    port = null;
    return null;
  }
  port.onDisconnect.addListener(() => {
    port = null;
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
