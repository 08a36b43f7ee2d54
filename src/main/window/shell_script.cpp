/*
 * Builds the script that carries calls between the page and the backend. In it, invoke gives a
 * call an id, parks its promise in pending and posts the call as JSON with the key; the first call
 * also starts the pulling. A batch given to the delivery function is checked against this page
 * load's token, dealt out in order to promises, channels and listeners from a timer task, and
 * followed by the next pull. Listening is itself a call, so it takes the same path. On the C++
 * side, shell_script puts the key, quoted by json_string, into a copy of the text.
 */
#include "main/window/shell_script.h"

namespace vortle::window {

namespace {

// Everything stays in the closure; the page sees only the frozen object it is given. The key
// placeholder is replaced with the key as a JSON string.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vortle;
  if (!handler || window.__VORTLE_SHELL__) return;
  const KEY = @KEY@;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const later = window.setTimeout.bind(window);
  let nextId = 1;
  const pending = new Map();    // call id -> { resolve, reject }
  const channels = new Map();   // channel id -> Channel, while the backend may still send on it
  const listeners = new Map();  // listener id -> handler
  let pulling = false;

  const text = (e) => (typeof e === "string" ? e : String((e && e.message) || e));

  class Channel {
    #id = nextId++;
    constructor() { this.onmessage = null; }
    get id() { return this.#id; }
    toJSON() {
      channels.set(this.#id, this);
      return { __channel__: this.#id };
    }
  }
  Object.freeze(Channel.prototype);

  function deliver(item) {
    switch (item.k) {
      case "answer": {
        const p = pending.get(item.id);
        if (!p) return;
        pending.delete(item.id);
        if (item.ok) p.resolve(item.value); else p.reject(item.error);
        return;
      }
      case "record": {
        const c = channels.get(item.ch);
        if (c && typeof c.onmessage === "function") {
          try { c.onmessage(item.value); } catch (e) { console.error(e); }
        }
        return;
      }
      case "close":
        channels.delete(item.ch);
        return;
      case "event":
        for (const id of item.l) {
          const h = listeners.get(id);
          if (h) { try { h({ event: item.event, payload: item.payload }); } catch (e) { console.error(e); } }
        }
        return;
    }
  }

  // The page asks for the next batch when it has taken the last; the backend hands it everything
  // queued for the page (answers, channel records, events) in the order it was produced, through
  // the delivery function below, with this page load's token.
  const PAGE = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(36)).join("-");
  function pull() {
    post(stringify({ key: KEY, op: "pull", page: PAGE })).catch((e) => {
      pulling = false;
      console.error("vortle shell: " + text(e));
    });
  }
  function take(token, batch) {
    if (token !== PAGE) return;
    // A task of its own, outside the backend's script.
    later(() => {
      try {
        for (const item of parse(batch)) deliver(item);
      } finally {
        pull();
      }
    }, 0);
  }
  Object.defineProperty(window, "__VORTLE_DELIVER__", {
    value: take, writable: false, configurable: false, enumerable: false,
  });

  function bytesToBase64(buf) {
    const u8 = buf instanceof ArrayBuffer ? new Uint8Array(buf) : new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
    let s = "";
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let body;
      try {
        const payload = args instanceof ArrayBuffer || ArrayBuffer.isView(args) ? { __bytes__: bytesToBase64(args) } : args;
        body = stringify({ key: KEY, op: "invoke", id, cmd: String(cmd), args: payload === undefined ? {} : payload });
      } catch (e) {
        reject(text(e));
        return;
      }
      pending.set(id, { resolve, reject });
      if (!pulling) { pulling = true; pull(); }
      post(body).catch((e) => { if (pending.delete(id)) reject(text(e)); });
    });
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw "listen needs a handler function";
    const id = nextId++;
    listeners.set(id, handler);
    try {
      await invoke("plugin:event|listen", { event: String(event), handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      listeners.delete(id);
      invoke("plugin:event|unlisten", { event: String(event), eventId: id }).catch(() => {});
    };
  }

  Object.defineProperty(window, "__VORTLE_SHELL__", {
    value: Object.freeze({ invoke, Channel, listen }),
    writable: false, configurable: false, enumerable: false,
  });

  // alert shows the message without making the page wait; confirm stays the web view's own.
  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: message === undefined ? "" : String(message) }).catch(() => {});
  };

  // Links that would open a new window go to the system's handler instead.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((n) => n instanceof Node && n.nodeName.toUpperCase() === "A");
    if (!a || !a.href) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href); } catch { return; }
    if (["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) {
      e.preventDefault();
      invoke("plugin:opener|open_url", { url: url.href }).catch((err) => console.error(text(err)));
    }
  });
})();
)JS";

// Turns the key into a literal that can stand directly after "const KEY =" in the script, with its
// own surrounding quotes. The key ab"c comes out as "ab\"c", and an empty key as "", which still
// leaves the script well formed.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes in before the character it protects. Without it, a quote in the text
    // would end the literal early, and a backslash would swallow the character after it.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The result depends on the key alone. The script leaves at once when the page has no message
// handler or already has the shell object, so a second run in the same page adds no second set of
// maps or click handlers. It also takes its own references to postMessage, the JSON functions and
// setTimeout, which protects them from later replacement only if it runs ahead of the page's own
// code.
std::string shell_script(std::string_view invoke_key) {
  std::string out(kScript);
  // The placeholder has to stay in the script's text: if it were renamed there and not here, find
  // would answer npos and replace would throw std::out_of_range. Only the first occurrence is
  // filled in, so the text must not mention it any earlier.
  const auto at = out.find("@KEY@");
  // 5 is the length of the placeholder and has to change with it. The quotes come from
  // json_string, so the script's text has none around the placeholder.
  out.replace(at, 5, json_string(invoke_key));
  return out;
}

}  // namespace vortle::window
