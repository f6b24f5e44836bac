// The page side of the bridge, injected at document start into the top frame of every web
// view, in two parts:
// - the relay runs in the bridge's own script world, the only world that has the message
//   handler, so no page script (of the page or of any frame in it) can post to the handler
//   directly. It forwards the page part's requests as small records of texts and hands the
//   answers back. "@KEY@" is replaced by the process's invoke key, "@LIMIT@" by the largest
//   payload text (in UTF-16 units) it forwards: a larger one goes as a mark only, and the
//   native side refuses the call once it knows who calls.
// - the page part runs in the page's world and offers window.__QUELTO_IPC__.
// They meet through DOM events on the document; WebKit copies an event's detail between the
// worlds inside the web process.
#include <string_view>

namespace shell::detail {

extern const std::string_view relay_script = R"JS((function () {
  "use strict";
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__quelto_ipc;
  if (!mh) return;
  var KEY = "@KEY@", LIMIT = @LIMIT@, doc = document;
  function text(v, max) { return typeof v === "string" && v.length <= max ? v : null; }
  function answer(id, ok, value) {
    doc.dispatchEvent(new CustomEvent("__quelto_ipc_answer", { detail: { id: id, ok: ok, v: value } }));
  }
  doc.addEventListener("__quelto_ipc_request", function (e) {
    var r = e.detail;
    if (!r || typeof r !== "object" || typeof r.id !== "number") return;
    var m = r.m && typeof r.m === "object" ? r.m : {};
    var out = { k: KEY, p: text(m.p, 64) };
    if (out.p === null) return answer(r.id, false, "invalid page id");
    if (m.pull) {
      out.pull = 1;
    } else {
      out.c = text(m.c, 256);
      if (out.c === null) return answer(r.id, false, "invalid command name");
      var field = typeof m.b === "string" ? "b" : "a";
      var payload = m[field];
      if (typeof payload === "string" && payload.length > LIMIT) out.o = 1;
      else if (typeof payload === "string") out[field] = payload;
    }
    mh.postMessage(out).then(function (v) { answer(r.id, true, v); }, function (err) {
      answer(r.id, false, err && typeof err === "object" && "message" in err ? err.message : String(err));
    });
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
    var a = e.detail, call = a && calls.get(a.id);
    if (!call) return;
    calls.delete(a.id);
    if (a.ok) call.resolve(a.v);
    else call.reject(a.v);
  });
  doc.addEventListener("__quelto_ipc_ready", function () {
    if (relayReady) return;
    relayReady = true;
    waiting.splice(0).forEach(send);
  });
  var post = function (m) {
    return new Promise(function (resolve, reject) {
      var request = { id: nextCall++, m: m };
      calls.set(request.id, { resolve: resolve, reject: reject });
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
  function failure(e) { throw (e && typeof e === "object" && "message" in e) ? e.message : e; }
  function invoke(command, args) {
    var m = { p: page, c: String(command) };
    if (args instanceof ArrayBuffer) m.b = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) m.b = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else m.a = JSON.stringify(args === undefined ? {} : args);
    return post(m).then(function (r) { return typeof r === "string" ? JSON.parse(r) : null; }, failure);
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
    post({ p: mine, pull: 1 }).then(function (items) {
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
