// Night mode: the user's choice, kept in this browser, else the system's
// dark scheme. Runs before the page is drawn, so that a dark-adapted eye
// never sees it in day colours.
(function () {
  try {
    var t = localStorage.getItem('zel-alpaca-theme');
    if (t === 'night' || t === 'day') document.documentElement.setAttribute('data-theme', t);
  } catch (e) {}
})();
