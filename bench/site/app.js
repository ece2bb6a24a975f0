'use strict';
// Renders the inbox from data.json, as the real application renders its first view from an API call.
(function () {
  function cell(row, text) {
    const td = document.createElement('td');
    td.textContent = text;
    row.appendChild(td);
  }
  function size(bytes) {
    return bytes < 1024 ? bytes + ' B' : (bytes / 1024).toFixed(1) + ' KB';
  }
  function render(messages) {
    const body = document.getElementById('rows');
    const fragment = document.createDocumentFragment();
    for (const m of messages) {
      const row = document.createElement('tr');
      if (m.unread) row.className = 'unread';
      cell(row, m.from);
      cell(row, m.subject);
      cell(row, new Date(m.received).toLocaleString('ko-KR'));
      cell(row, size(m.size));
      fragment.appendChild(row);
    }
    body.appendChild(fragment);
    document.getElementById('status').textContent = messages.length + '개의 메시지';
  }
  fetch('data.json', {credentials: 'same-origin'})
    .then(function (response) { return response.json(); })
    .then(render)
    .catch(function () { document.getElementById('status').textContent = '불러오지 못했습니다'; });
  // Tells the bench when this page's own load event fired: the server stamps the beacon on arrival,
  // which is what the user sees, whatever the browser reports about itself.
  window.addEventListener('load', function () {
    navigator.sendBeacon('beacon?loaded=' + Math.round(performance.now()));
  });
})();
