// Follows the wheel on its page: asks the server for its state (often while
// it moves, seldom at rest), shows the current filter, the state line and
// the marks on the drawing, and moves the wheel when a slot of the drawing
// or a button is pressed. The words come from the server, which numbers
// filters the way every front end does.
(function () {
  var svg = document.getElementById('wheel');
  var form = document.getElementById('moves');
  if (!svg || !form) return;
  var n = svg.getAttribute('data-device'), timer = null;
  var slots = [].slice.call(svg.querySelectorAll('.slot'));
  var buttons = [].slice.call(form.querySelectorAll('button[name="move"]'));
  var message = document.getElementById('control-message');
  function say(text, bad) { message.textContent = text; message.className = bad ? 'error' : 'ok'; }
  function draw(s) {
    slots.forEach(function (g) {
      var k = +g.getAttribute('data-slot');
      g.classList.toggle('current', s.position === k);
      g.classList.toggle('target', s.moving && s.target === k);
    });
    buttons.forEach(function (b) {
      if (s.position === +b.value) b.setAttribute('aria-current', 'true'); else b.removeAttribute('aria-current');
    });
    svg.setAttribute('data-position', s.position);
    svg.setAttribute('data-moving', s.moving ? '1' : '0');
    if (!s.moving && message.className === 'ok') message.textContent = '';
    var state = document.getElementById('state'), name = document.getElementById('current-name');
    if (state.textContent !== s.line) state.textContent = s.line;
    if (name.textContent !== s.name) name.textContent = s.name;
  }
  function poll() {
    clearTimeout(timer);
    fetch('/setup/v1/filterwheel/' + n + '/state', {cache: 'no-store'})
      .then(function (r) { return r.json(); })
      .then(function (s) { draw(s); timer = setTimeout(poll, s.moving ? 200 : 2000); })
      .catch(function () { timer = setTimeout(poll, 5000); });
  }
  function move(position) {
    fetch('/api/v1/filterwheel/' + n + '/position', {
      method: 'PUT', headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: 'Position=' + position
    })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        // A move that starts shows in the state line.
        if (j.ErrorNumber) say(j.ErrorMessage, true); else say('', false);
        poll();
      })
      .catch(function () { say('The server did not answer.', true); });
  }
  svg.addEventListener('click', function (e) {
    var g = e.target.closest('.slot');
    if (g) move(+g.getAttribute('data-slot'));
  });
  form.addEventListener('submit', function (e) {
    if (!e.submitter || e.submitter.name !== 'move') return;
    e.preventDefault();
    move(+e.submitter.value);
  });
  poll();
})();
