// Runs at the start of every top-level document, in a script world of its own
// that the page's scripts cannot reach. It makes the document's delivery
// token and reports it to the program from within the document, so the
// program learns it after it learns the page was committed and before any
// later document exists. Events and channel messages are evaluated in this
// world naming the token of the document they are meant for; in any other
// document (one that replaced it before the evaluation arrived) the token
// differs and the delivery is dropped here.
(function () {
  'use strict';
  if (globalThis.__velmora_document) return;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  let token = '';
  for (const b of bytes) token += (b < 16 ? '0' : '') + b.toString(16);
  fetch('ipc://localhost/__velmora_document/' + token, { method: 'POST' }).catch(() => {});
  const target = window;
  Object.defineProperty(globalThis, '__velmora_document', {
    value: Object.freeze({
      deliver(t, call) {
        if (t !== token || typeof call !== 'string') return;
        // The bridge of this document takes it from here.
        target.dispatchEvent(new CustomEvent('velmora-delivery', { detail: call }));
      },
    }),
  });
})();
