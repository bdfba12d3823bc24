/*
 * Returns the JavaScript that gives a page its native API and carries its calls. The bridge runs
 * in the page's own world and posts calls as window messages; the relay runs in an isolated world
 * and hands them to the native message handler. Answers and events come back as calls to reply and
 * dispatch on window.__ORVANTA_IPC__. The other scripts add to window.__ORVANTA__ or replace page
 * functions with calls through it, so the bridge has to run before them. The message field
 * __orvantaIpc must be the same in bridge and relay.
 */
#include "app/shell/scripts.h"

namespace orvanta::shell {

// invoke names a call nonce + ':' + counter, keeps the promise's two callbacks in pending under
// that id and posts the call as JSON; reply looks the id up and removes it, so a second answer to
// one call does nothing. The nonce is made anew on each page load, which keeps an answer meant for
// the previous page from settling a call here that has the same counter. Binary arguments travel
// as base64 in msg.bytes, and binary answers are decoded to an ArrayBuffer.
std::string page_bridge_script() {
  // Worked example for post: a text of 600000 characters gives the cuts 0, 262144, 524288 and
  // 600000, so three pieces with indexes 0 to 2. The flush before cutting keeps earlier short
  // calls ahead of it. Later pieces wait for timers, so a short call made meanwhile can reach the
  // native side before the long one is whole.
  return R"JS((function () {
  if (window.__ORVANTA__ || window.top !== window) return;
  // The native channel lives in an isolated world of this top frame only; it takes messages
  // that this window posts to itself, never those of a frame inside the page.
  var postMessage = window.postMessage.bind(window);
  var microtask = window.queueMicrotask.bind(window);
  // A long message goes in pieces ("#" id ":" index ":" count ":" text), each taken in on its
  // own by the native side's main loop, so that no one message holds that loop for long. A
  // piece never ends between the two halves of a surrogate pair.
  var kPiece = 262144, pieces = 0;
  // Calls made in one go (a page that asks for a thousand things at once) travel together: the
  // messages of one task of the page go as one, each after a line break (the bridge's JSON text
  // holds none), so the native side takes a burst in at once instead of message by message.
  var outbox = [], outboxLength = 0, flushing = false;
  var flush = function () {
    flushing = false;
    if (!outbox.length) return;
    var text = outbox.length === 1 ? outbox[0] : '\n' + outbox.join('\n');
    outbox = [];
    outboxLength = 0;
    postMessage({ __orvantaIpc: text }, '*');
  };
  var post = function (text) {
    if (text.length <= kPiece) {
      if (outboxLength + text.length + 1 > kPiece) flush();
      outbox.push(text);
      outboxLength += text.length + 1;
      if (!flushing) {
        flushing = true;
        microtask(flush);
      }
      return;
    }
    flush();
    var cuts = [0];
    while (cuts[cuts.length - 1] < text.length) {
      var end = Math.min(cuts[cuts.length - 1] + kPiece, text.length);
      var c = text.charCodeAt(end - 1);
      if (end < text.length && c >= 0xD800 && c <= 0xDBFF) end--;
      cuts.push(end);
    }
    // One piece per task of the page: pieces sent in one go reach the native side together,
    // and it would take them all in at once.
    var id = nonce + '.' + (++pieces), total = cuts.length - 1, i = 0;
    (function next() {
      postMessage({ __orvantaIpc: '#' + id + ':' + i + ':' + total + ':' + text.slice(cuts[i], cuts[i + 1]) }, '*');
      if (++i < total) setTimeout(next, 0);
    })();
  };
  var nonce = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var seq = 0, listenerSeq = 0;
  var pending = new Map();
  var listeners = new Map();
  function toB64(data) {
    var u = data instanceof ArrayBuffer ? new Uint8Array(data)
        : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var s = '';
    for (var i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromB64(t) {
    var s = atob(t), u = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);
    return u.buffer;
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nonce + ':' + (++seq);
      pending.set(id, { resolve: resolve, reject: reject });
      var msg = { id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) msg.bytes = toB64(args);
      else msg.args = args === undefined ? {} : args;
      try { post(JSON.stringify(msg)); } catch (e) { pending.delete(id); reject(String(e)); }
    });
  }
  function reply(id, ok, value, isBytes) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (isBytes) value = fromB64(value);
    (ok ? p.resolve : p.reject)(value);
  }
  function dispatch(event, payload) {
    var m = listeners.get(event);
    if (!m) return;
    Array.from(m.values()).forEach(function (cb) {
      try { cb({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  function listen(event, cb) {
    return invoke('plugin:event|listen', { event: event }).then(function () {
      var id = ++listenerSeq;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, cb);
      return function unlisten() {
        var m = listeners.get(event);
        if (m) m.delete(id);
        invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
      };
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }
  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload === undefined ? null : payload });
  }
  Object.defineProperty(window, '__ORVANTA_IPC__', {
    value: Object.freeze({ reply: reply, dispatch: dispatch }), writable: false, configurable: false
  });
  Object.defineProperty(window, '__ORVANTA__', {
    value: { invoke: invoke, listen: listen, emit: emit, emitTo: emitTo }, writable: false, configurable: false
  });
})();)JS";
}

// Both worlds see the window's message events but not each other's objects. The page can therefore
// ask by posting, while the native handler object stays out of its reach.
std::string bridge_relay_script() {
  // The listener captures and stops the event, so the bridge's traffic does not go on to the
  // page's own message listeners. Messages without a string in __orvantaIpc pass through
  // untouched.
  return R"JS((function () {
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvantaIpc;
  if (!mh) return;
  window.addEventListener('message', function (e) {
    if (e.source !== window || !e.data || typeof e.data.__orvantaIpc !== 'string') return;
    e.stopImmediatePropagation();
    mh.postMessage(e.data.__orvantaIpc);
  }, true);
})();)JS";
}

// onOpenUrl unwraps the event, so its callback gets the payload alone. It returns the promise of
// listen, which resolves to the function that ends the listening.
std::string deep_link_script() {
  return R"JS((function () {
  var o = window.__ORVANTA__;
  if (!o) return;
  o.deepLink = {
    getCurrent: function () { return o.invoke('plugin:deep-link|get_current', {}); },
    onOpenUrl: function (cb) { return o.listen('deep-link://new-url', function (e) { cb(e.payload); }); }
  };
})();)JS";
}

// Both replacements return at once, unlike the browser's blocking dialogs. confirm gives a promise
// of the plugin's answer, so its callers have to await it.
std::string dialog_script() {
  return R"JS((function () {
  var o = window.__ORVANTA__;
  if (!o) return;
  window.alert = function (message) {
    o.invoke('plugin:dialog|message', { message: String(message) }).catch(function () {});
  };
  window.confirm = function (message) {
    return o.invoke('plugin:dialog|message', { message: String(message), buttons: 'OkCancel' });
  };
})();)JS";
}

// Notification.permission is read synchronously, but the native side answers asynchronously. The
// script therefore keeps a local copy that starts as 'default' and is updated once the document is
// parsed and after each request.
std::string notification_script() {
  // The title is merged last, so it wins over a title inside the options. is_permission_granted
  // maps true to 'granted', false to 'denied' and other answers, such as null, to 'default'.
  return R"JS((function () {
  var o = window.__ORVANTA__;
  if (!o) return;
  var permission = 'default';
  function normalise(p) { return p === 'prompt' || p === 'prompt-with-rationale' ? 'default' : p; }
  function Notification(title, options) {
    var opts = Object.assign({}, options || {}, { title: String(title) });
    o.invoke('plugin:notification|notify', { options: opts }).catch(function () {});
  }
  Object.defineProperty(Notification, 'permission', { get: function () { return permission; }, set: function () {} });
  Notification.requestPermission = function () {
    return o.invoke('plugin:notification|request_permission', {}).then(function (p) {
      permission = normalise(p);
      return permission;
    });
  };
  Object.defineProperty(window, 'Notification', { value: Notification, writable: false, configurable: true });
  window.addEventListener('DOMContentLoaded', function () {
    if (permission !== 'default') return;
    o.invoke('plugin:notification|is_permission_granted', {}).then(function (g) {
      permission = g === true ? 'granted' : g === false ? 'denied' : 'default';
    }).catch(function () {});
  });
})();)JS";
}

// The click listener sits on the document in the bubbling phase, so the page's own handlers run
// first and can claim the click with preventDefault.
std::string opener_script() {
  // A plain click on a link without target _blank navigates as usual; the same click with Ctrl or
  // Shift goes to the opener. a.href is already resolved, so a relative link on an app page has
  // the app's scheme, is not in the list and is left to the engine.
  return R"JS((function () {
  var o = window.__ORVANTA__;
  if (!o) return;
  o.opener = {
    openUrl: function (url) { return o.invoke('plugin:opener|open_url', { url: String(url) }); },
    revealItemInDir: function (path) { return o.invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }); }
  };
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var proto;
    try { proto = new URL(a.href).protocol; } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(proto) < 0) return;
    e.preventDefault();
    o.invoke('plugin:opener|open_url', { url: a.href }).catch(function () {});
  });
})();)JS";
}

// q builds a function for one operation name. Every member of o.os therefore returns a promise,
// not a value, and type asks for os_type.
std::string os_script() {
  return R"JS((function () {
  var o = window.__ORVANTA__;
  if (!o) return;
  var q = function (name) { return function () { return o.invoke('plugin:os|' + name, {}); }; };
  o.os = { arch: q('arch'), family: q('family'), locale: q('locale'), type: q('os_type'),
           platform: q('platform'), version: q('version'), exeExtension: q('exe_extension') };
})();)JS";
}

std::string updater_script() {
  return R"JS((function () {
  var o = window.__ORVANTA__;
  if (!o) return;
  o.updater = { check: function () { return o.invoke('plugin:updater|check', {}); } };
})();)JS";
}

}  // namespace orvanta::shell
