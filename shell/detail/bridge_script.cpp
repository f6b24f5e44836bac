// The page side of the bridge, injected at document start into the top frame of every web
// view, in two parts:
// - the relay runs in the bridge's own script world, the only world that has the message
//   handler, so no page script (of the page or of any frame in it) can post to the handler
//   directly. It checks the page part's requests and forwards each as one text: the JSON
//   array [key, kind, page id, command], a line break, then the payload. "@KEY@" is replaced
//   by the process's invoke key, "@LIMIT@" by the largest payload text (in UTF-16 units) it
//   forwards: a larger one goes as a mark only, and the native side refuses the call once it
//   knows who calls.
// - the page part runs in the page's world and offers window.__QUELTO_IPC__.
// They meet through DOM events on the document. Requests and answers travel as texts: WebKit
// copies an object detail from one world into the other on every hop, and hands a text over
// as it is; the message to the native side is a text for the same reason.
#include <string_view>

namespace shell::detail {

extern const std::string_view relay_script = R"JS((function () {
  "use strict";
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__quelto_ipc;
  if (!mh) return;
  var KEY = "@KEY@", LIMIT = @LIMIT@, doc = document, stringify = JSON.stringify, parse = JSON.parse;
  // Lone surrogates become U+FFFD: the native side reads the header as strict JSON.
  function text(v, max) { return typeof v === "string" && v.length <= max ? v.toWellFormed() : null; }
  // "<id>+<value>" or "<id>-<error>"; a value that is not text (a pull's items) as an object.
  function answer(id, ok, value) {
    var detail = typeof value === "string" ? id + (ok ? "+" : "-") + value : { id: id, ok: ok, v: value };
    doc.dispatchEvent(new CustomEvent("__quelto_ipc_answer", { detail: detail }));
  }
  function forward(id, head, payload) {
    mh.postMessage(stringify(head) + "\n" + payload).then(function (v) { answer(id, true, v); }, function (err) {
      answer(id, false, err && typeof err === "object" && "message" in err ? err.message : String(err));
    });
  }
  // A request: the JSON array [id, page id, kind, command], a line break, then the payload.
  doc.addEventListener("__quelto_ipc_request", function (e) {
    var r = e.detail, cut, head;
    if (typeof r !== "string") return;
    cut = r.indexOf("\n");
    try { head = parse(cut < 0 ? r : r.slice(0, cut)); } catch (x) { return; }
    if (!Array.isArray(head) || !Number.isSafeInteger(head[0]) || head[0] < 0) return;
    var id = head[0], p = text(head[1], 64);
    if (p === null) return answer(id, false, "invalid page id");
    if (head[2] === "pull") return forward(id, [KEY, "pull", p], "");
    var c = text(head[3], 256);
    if (c === null) return answer(id, false, "invalid command name");
    var kind = head[2] === "b" ? "b" : "a", payload = cut < 0 ? "" : r.slice(cut + 1);
    if (payload.length > LIMIT) {
      kind = "o";
      payload = "";
    }
    forward(id, [KEY, kind, p, c], payload);
  });
  doc.addEventListener("__quelto_ipc_hello", function () { doc.dispatchEvent(new CustomEvent("__quelto_ipc_ready")); });
  doc.dispatchEvent(new CustomEvent("__quelto_ipc_ready"));
})();)JS";

extern const std::string_view bridge_script = R"JS((function () {
  "use strict";
  if (window.__QUELTO_IPC__) return;
  var doc = document;
  function newPage() { return Math.random().toString(36).slice(2) + Date.now().toString(36); }
  var page = newPage();
  // Requests wait for the relay: the two scripts start in no fixed order.
  var calls = new Map(), nextCall = 1, relayReady = false, waiting = [];
  function send(request) { doc.dispatchEvent(new CustomEvent("__quelto_ipc_request", { detail: request })); }
  doc.addEventListener("__quelto_ipc_answer", function (e) {
    var a = e.detail, id, ok, v;
    if (typeof a === "string") {
      id = parseInt(a, 10);
      var at = String(id).length;
      ok = a.charAt(at) === "+";
      v = a.slice(at + 1);
    } else if (a) {
      id = a.id;
      ok = a.ok;
      v = a.v;
    }
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (!ok) return call.reject(v);
    if (!call.json) return call.resolve(v);
    // An invoke's answer is JSON text, read here rather than in a promise chained after.
    var result;
    try { result = typeof v === "string" ? JSON.parse(v) : null; } catch (x) { return call.reject(x); }
    call.resolve(result);
  });
  doc.addEventListener("__quelto_ipc_ready", function () {
    if (relayReady) return;
    relayReady = true;
    waiting.splice(0).forEach(send);
  });
  // head: [page id, kind, command]; json: the answer is JSON text to read.
  var post = function (head, payload, json) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var request = JSON.stringify([id].concat(head)) + "\n" + (typeof payload === "string" ? payload : "");
      calls.set(id, { resolve: resolve, reject: reject, json: json });
      if (relayReady) send(request);
      else waiting.push(request);
    });
  };
  doc.dispatchEvent(new CustomEvent("__quelto_ipc_hello"));
  var channels = new Map(), listeners = new Map(), nextChannel = 1, nextListener = 1;

  // Script messages carry JSON-like values only, so bytes travel as Base64 text.
  function toBase64(u8) {
    var s = "";
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    var bin = atob(text), n = bin.length, out = new Uint8Array(n);
    for (var i = 0; i < n; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  function invoke(command, args) {
    if (args instanceof ArrayBuffer) return post([page, "b", String(command)], toBase64(new Uint8Array(args)), true);
    if (ArrayBuffer.isView(args))
      return post([page, "b", String(command)], toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)), true);
    return post([page, "a", String(command)], JSON.stringify(args === undefined ? {} : args), true);
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || function () {};
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
    toString() { return "__CHANNEL__:" + this.id; }
  }

  function deliver(item) {
    var kind = item[0], id = item[1], data = item[2];
    try {
      if (kind === 0) {
        var ch = channels.get(id);
        if (ch) ch.onmessage(JSON.parse(data));
      } else if (kind === 2) {
        var bch = channels.get(id);
        if (bch) bch.onmessage(fromBase64(data));
      } else if (kind === 1) {
        var l = listeners.get(id);
        if (l) l.handler(JSON.parse(data));
      }
    } catch (e) { console.error(e); }
  }
  // One loop per page id. `false` means this page was replaced: the loop ends.
  function pull() {
    var mine = page;
    post([mine, "pull"], "", false).then(function (items) {
      if (items === false || mine !== page) return;
      if (items) for (var i = 0; i < items.length; i++) deliver(items[i]);
      pull();
    }, function () { setTimeout(function () { if (mine === page) pull(); }, 1000); });
  }

  function listen(event, handler) {
    var id = nextListener++;
    listeners.set(id, { event: event, handler: handler });
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function unlisten() {
        listeners.delete(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    }, function (e) { listeners.delete(id); throw e; });
  }
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }
  function emitTo(label, event, payload) {
    return invoke("plugin:event|emit_to", { target: label, event: event, payload: payload === undefined ? null : payload });
  }

  // Drag regions: press to move the window, double press to maximise or restore.
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !e.target || !e.target.closest) return;
    if (!e.target.closest("[data-quelto-drag-region]")) return;
    e.preventDefault();
    invoke(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging").catch(function () {});
  }, true);

  // Notifications: the page reads whether desktop notifications are permitted.
  var notificationsGranted = false;
  var ipc = { invoke: invoke, Channel: Channel, listen: listen, emit: emit, emitTo: emitTo };
  Object.defineProperty(ipc, "notificationsGranted", { get: function () { return notificationsGranted; } });
  Object.defineProperty(window, "__QUELTO_IPC__", { value: Object.freeze(ipc), writable: false, configurable: false });
  // A page shown again from the back/forward cache was replaced meanwhile: it comes back as
  // a new page and registers its listeners again.
  window.addEventListener("pageshow", function (e) {
    if (!e.persisted) return;
    page = newPage();
    pull();
    listeners.forEach(function (l, id) {
      invoke("plugin:event|listen", { event: l.event, handler: id }).catch(function () {});
    });
  });
  pull();
  invoke("plugin:notification|is_permission_granted").then(function (g) { notificationsGranted = g === true; }, function () {});
})();)JS";

} // namespace shell::detail
