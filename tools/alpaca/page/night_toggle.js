// The night mode button: shown only with scripts on, pressed while the page
// is in night colours; a press is remembered in this browser.
(function () {
  var root = document.documentElement, button = document.getElementById('night');
  if (!button) return;
  var dark = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  function night() {
    var t = root.getAttribute('data-theme');
    return t ? t === 'night' : !!(dark && dark.matches);
  }
  function show() { button.setAttribute('aria-pressed', night() ? 'true' : 'false'); }
  button.addEventListener('click', function () {
    var t = night() ? 'day' : 'night';
    root.setAttribute('data-theme', t);
    try { localStorage.setItem('zel-alpaca-theme', t); } catch (e) {}
    show();
  });
  if (dark && dark.addEventListener) dark.addEventListener('change', show);
  button.hidden = false;
  show();
})();
