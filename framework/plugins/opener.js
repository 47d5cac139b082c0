// Opens links meant for a new window (target "_blank", or Control/Shift held)
// with the system's default handler instead of the web view.
(function () {
  'use strict';
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath().find(function (el) {
      return el instanceof Node && el.nodeName.toUpperCase() === 'A';
    });
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    if (window.velmora) {
      window.velmora.invoke('plugin:opener|open_url', { url: url.toString() }).catch(function (err) {
        console.error(err);
      });
    }
  });
})();
