// The page bridge: velmora.invoke, velmora.Channel, velmora.listen.
(function () {
  'use strict';
  if (window.velmora && window.velmora.__bridge) return;
  const IPC = 'ipc://localhost/';
  // Sent with every call: it tells the program the call came through this
  // web view's bridge. Every web view has a key of its own, which the program
  // hands to the bridge of its top page once the page is committed (a pop-up
  // runs its opener's scripts, so the key cannot be part of this script).
  // Calls made before it arrives wait for it.
  let KEY = null;
  let keyArrived;
  const keyReady = new Promise((resolve) => {
    keyArrived = resolve;
  });
  const KEY_HEADER = 'Velmora-Page-Key';
  // Taken before any page script runs, so that a wrapper the page installs
  // later never sees the key.
  const send = window.fetch.bind(window);
  const encode = encodeURIComponent;
  const FETCH = 'plugin:__velmora|fetch_channel_data';
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  let nextListener = 1;

  // Stands for a message that was dropped: the channel goes on past it.
  const DROPPED = {};

  function deliver(id, index, message) {
    const ch = channels.get(id);
    if (!ch) return;
    if (index !== ch.next) {
      ch.held.set(index, message);
      return;
    }
    if (message !== DROPPED) ch.call(message);
    ch.next = (ch.next + 1) >>> 0;
    while (ch.held.has(ch.next)) {
      const m = ch.held.get(ch.next);
      ch.held.delete(ch.next);
      if (m !== DROPPED) ch.call(m);
      ch.next = (ch.next + 1) >>> 0;
    }
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || function () {};
      const self = this;
      channels.set(this.id, {
        next: 0,
        held: new Map(),
        call(message) {
          try {
            self.onmessage(message);
          } catch (e) {
            console.error(e);
          }
        },
      });
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  // Requests leave through here. The options have no prototype: fetch reads
  // every option it knows of, so a getter the page put on Object.prototype
  // would otherwise see these options and the key among their headers.
  async function post(cmd, body, headers) {
    if (KEY === null) await keyReady;
    headers[KEY_HEADER] = KEY;
    return send(IPC + encode(cmd), { __proto__: null, method: 'POST', body, headers });
  }

  async function invoke(cmd, args, options) {
    const headers = { __proto__: null };
    const given = (options && options.headers) || {};
    for (const name of Object.keys(given)) {
      if (name.toLowerCase() !== KEY_HEADER.toLowerCase()) headers[name] = given[name];
    }
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    let response;
    try {
      response = await post(cmd, body, headers);
    } catch (e) {
      throw 'the IPC call failed: ' + e;
    }
    const text = await response.text();
    const value = text === '' ? null : JSON.parse(text);
    if (response.ok) return value;
    throw value;
  }

  // Binary channel messages wait natively until the page collects them, a
  // batch at a time: each answer starts with a word that is 1 while more wait.
  // The program takes from its channels in turn, so a message larger than a
  // batch comes in pieces between other channels' messages; an offset of all
  // ones tells that a closed channel's messages from `index` on, `size` of
  // them, were dropped.
  let fetching = false;
  let again = false;
  const partials = new Map();
  function dropped(id, first, count) {
    const p = partials.get(id);
    if (p && ((p.index - first) >>> 0) < count) partials.delete(id);
    for (let i = 0; i < count; i++) deliver(id, (first + i) >>> 0, DROPPED);
  }
  async function drain() {
    if (fetching) {
      again = true;
      return;
    }
    fetching = true;
    try {
      let more = false;
      do {
        again = false;
        const response = await post(FETCH, '{}', {
          __proto__: null,
          'Content-Type': 'application/json',
        });
        if (!response.ok) break;
        const bytes = new Uint8Array(await response.arrayBuffer());
        const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        more = bytes.length >= 4 && view.getUint32(0, true) !== 0;
        let at = 4;
        while (at + 20 <= bytes.length) {
          const id = view.getUint32(at, true);
          const index = view.getUint32(at + 4, true);
          const size = view.getUint32(at + 8, true);
          const offset = view.getUint32(at + 12, true);
          const len = view.getUint32(at + 16, true);
          at += 20;
          if (offset === 0xffffffff && len === 0) {
            dropped(id, index, size);
          } else if (offset === 0 && len === size) {
            deliver(id, index, bytes.slice(at, at + len));
          } else {
            // A message larger than one answer comes in pieces, in order.
            if (offset === 0) partials.set(id, { index, message: new Uint8Array(size) });
            const partial = partials.get(id);
            if (partial && partial.index === index) {
              partial.message.set(bytes.subarray(at, at + len), offset);
              if (offset + len === size) {
                partials.delete(id);
                deliver(id, index, partial.message);
              }
            }
          }
          at += len;
        }
      } while (again || more);
    } catch (e) {
      console.error('fetching channel data failed', e);
    } finally {
      fetching = false;
    }
  }

  // The program sends an event only to pages that registered through the
  // listen command; the handlers themselves stay here.
  async function listen(event, handler) {
    const id = nextListener++;
    const eventId = await invoke('plugin:event|listen', { event, handler: id });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return function unlisten() {
      const set = listeners.get(event);
      if (set) set.delete(id);
      invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  }

  function emitLocal(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of Array.from(set)) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Events and channel messages come from the program through the document
  // script (see document.js), which hands on only what was meant for this
  // document, as a JSON array: the hook and its arguments.
  const parse = JSON.parse;
  const isArray = Array.isArray;
  window.addEventListener(
    'velmora-delivery',
    (e) => {
      if (typeof e.detail !== 'string') return;
      let call;
      try {
        call = parse(e.detail);
      } catch (err) {
        return;
      }
      if (!isArray(call)) return;
      if (call[0] === 'event') emitLocal(call[1], call[2]);
      else if (call[0] === 'channel') deliver(call[1], call[2], call[3]);
      else if (call[0] === 'pending') drain();
    },
    true,
  );

  // The engine drops a window size of zero or less and opens such a request
  // as one without a size. A request that names a size stays a sized one: the
  // size goes on as 1, which the program fits like any other.
  const open = window.open;
  const SIZE = /(^|[\s,=])((?:inner)?(?:width|height))(\s*=\s*)([^\s,=]*)/gi;
  window.open = function (...args) {
    if (args.length > 2 && args[2] !== undefined) {
      args[2] = String(args[2]).replace(SIZE, (all, before, key, eq, value) =>
        parseInt(value, 10) <= 0 ? before + key + eq + '1' : all,
      );
    }
    return open.apply(this === undefined ? window : this, args);
  };

  const hooks = Object.freeze({
    key: (key) => {
      if (KEY !== null || typeof key !== 'string') return;
      KEY = key;
      keyArrived();
    },
  });
  Object.defineProperty(window, '__velmora_ipc', { value: hooks });
  window.velmora = Object.freeze({ __bridge: true, invoke, Channel, listen });
})();
