// Injected by the native side at document start into the top frame of the application's own
// origin. Defines window.__PALVENOR_INTERNALS__ (the page's door to native commands) and the
// delivery function through which native code answers calls and feeds callbacks.
(function () {
  "use strict";
  if (window.__PALVENOR_INTERNALS__) return;
  if (window.top !== window || location.protocol !== "@PALV_SCHEME@:" || location.host !== "localhost") return;
  var token = "@PALV_TOKEN@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.palvenor;
  var puller = handlers && handlers.palvenor_pull;
  if (!handler || !puller) return;
  var post = handler.postMessage.bind(handler);
  var callbacks = new Map();
  var pending = new Map();
  var nextCallback = 1;
  var nextCall = 1;

  function toBase64(bytes) {
    var out = "";
    var chunk = 0x8000;
    for (var i = 0; i < bytes.length; i += chunk) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(out);
  }
  function fromBase64(text) {
    var bin = atob(text);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes.buffer;
  }
  function decode(encoding, data) {
    if (encoding === "v") return data;
    return encoding === "b" ? fromBase64(data) : JSON.parse(data);
  }

  function transformCallback(cb, once) {
    var id = nextCallback++;
    callbacks.set(id, { cb: cb, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function invoke(cmd, payload, options) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var message = { t: token, id: id, cmd: String(cmd) };
      if (options && options.headers) message.headers = options.headers;
      try {
        if (payload instanceof ArrayBuffer) {
          message.bytes = toBase64(new Uint8Array(payload));
        } else if (ArrayBuffer.isView(payload)) {
          message.bytes = toBase64(new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength));
        } else {
          message.args = payload === undefined ? {} : payload;
        }
        var text = JSON.stringify(message);
        pending.set(id, { resolve: resolve, reject: reject });
        send(text);
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }

  // kind "r": a reply (id = call id, ok); kind "c": a callback (id = callback id, index of a
  // channel message or null). encoding "v": data is the value itself; "j": data is text to
  // parse as JSON (the native side could not vouch for it); "b": base64 of bytes.
  function deliver(kind, id, flag, encoding, data) {
    var value;
    if (kind === "r") {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      try {
        value = decode(encoding, data);
      } catch (e) {
        call.reject(String(e));
        return;
      }
      if (flag) call.resolve(value);
      else call.reject(value);
      return;
    }
    var entry = callbacks.get(id);
    if (!entry) return;
    var message;
    try {
      value = decode(encoding, data);
      message = flag === null ? value : { index: flag, message: value };
    } catch (e) {
      // A channel message keeps its place in the order and is handed on as undecodable, so
      // that the messages behind it are not held for ever; a plain callback cannot take it.
      console.error("palvenor: a native message for callback " + id + " could not be decoded: " + String(e));
      if (flag === null) return;
      message = { index: flag, undecodable: String(e) };
    }
    if (entry.once) callbacks.delete(id);
    try {
      entry.cb(message);
    } catch (e) {
      setTimeout(function () { throw e; });
    }
  }

  // What the native side sends comes as the answers to one pull kept waiting there: a batch of
  // messages in their order, as one flat JSON array of five items per message (kind, id, flag,
  // encoding, data). A batch is handed over in full before any microtask runs, and the next pull
  // goes once it has run, which tells the native side the page has taken it.
  function deliverBatch(text) {
    var items;
    try {
      items = JSON.parse(text);
    } catch (e) {
      console.error("palvenor: a batch of native messages could not be decoded: " + String(e));
      return;
    }
    for (var i = 0; i + 4 < items.length; i += 5) deliver(items[i], items[i + 1], items[i + 2], items[i + 3], items[i + 4]);
  }
  // The next pull goes once the batch and the microtasks it started have run: as the first
  // command they send (the native side runs the command, then answers the pull with what
  // waits, its reply among it when it is ready at once: one round trip, as WebKit's own), or in
  // a task of its own when they send none (a message posted to this window, which a hidden
  // window does not throttle as it does timers, and which stays in this process, where a
  // message port's goes through WebKit's network process).
  var pullDue = false;
  var wakeMark = "palvenor:pull";
  window.addEventListener(
    "message",
    function (event) {
      // Whoever posted it, it comes in a task, after the microtasks: a pull goes only when due.
      if (event.data !== wakeMark) return;
      event.stopImmediatePropagation();
      if (!pullDue) return;
      pullDue = false;
      pull(token);
    },
    true,
  );
  function wakeIfDue() {
    if (pullDue) window.postMessage(wakeMark, "*");
  }
  // A command goes as the pull when one is due, else on its own while the pull waits there.
  function send(text) {
    if (!pullDue) return void post(text);
    pullDue = false;
    try {
      pull(text);
    } catch (e) {
      pullDue = true;
      throw e;
    }
  }
  // An answer that is not a batch: the native side let this pull go (a new document, a window
  // closing) or refused it; pulling again at once could spin. A command it carried was run
  // before the pull was let go, or refused with it (a document without the bridge token).
  var retryMs = 100;
  function pull(text) {
    puller.postMessage(text).then(
      function (batch) {
        if (typeof batch !== "string") return void setTimeout(pull, retryMs, token);
        try {
          deliverBatch(batch);
        } finally {
          pullDue = true;
          // Behind the callers' first reactions to the batch: when one of them sent a command,
          // that command carried the pull and no task is needed.
          queueMicrotask(wakeIfDue);
        }
      },
      function () {
        setTimeout(pull, retryMs, token);
      },
    );
  }
  pull(token);

  Object.defineProperty(window, "__PALVENOR_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__PALVENOR_INTERNALS__", {
    value: Object.freeze({
      road: "@PALV_ROAD@",
      platform: "@PALV_PLATFORM@",
      windowLabel: "@PALV_LABEL@",
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
    }),
  });
})();
