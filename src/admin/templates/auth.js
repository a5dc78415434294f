// The first-run setup form, the local administrator's sign-in form and the
// confirmation of a platform sign-in. Texts from the server enter as text.
(function () {
  'use strict';
  var status = document.getElementById('status');
  function show(text, kind) {
    if (!status) return;
    status.textContent = text;
    status.className = kind || '';
  }
  function post(url, body) {
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body)
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (data) { return {ok: r.ok, data: data}; });
    });
  }
  function messageOf(data, fallback) {
    if (data && data.error && typeof data.error === 'object' && data.error.message) return String(data.error.message);
    if (data && typeof data.error === 'string') return data.error;
    if (data && typeof data.detail === 'string') return data.detail;
    return fallback;
  }

  var setup = document.getElementById('setup');
  if (setup) {
    var setupButton = document.getElementById('submit');
    setup.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var username = document.getElementById('username').value.trim();
      var password = document.getElementById('password').value;
      var confirm = document.getElementById('confirm-password').value;
      if (password !== confirm) { show('两次输入的密码不一致', 'error'); return; }
      if (Array.from(password).length < 12) { show('密码至少 12 个字符', 'error'); return; }
      setupButton.disabled = true;
      post('/admin/auth/setup', {username: username, password: password}).then(function (r) {
        if (r.ok && r.data && r.data.success) {
          var created = (r.data.data && r.data.data.username) || username;
          show('✓ 管理员已创建，正在前往登录…', 'ok');
          setTimeout(function () {
            window.location.href = '/admin/auth/login?created=' + encodeURIComponent(created);
          }, 800);
          return;
        }
        show(messageOf(r.data, '创建失败'), 'error');
        setupButton.disabled = false;
      }).catch(function (e) {
        show('网络错误：' + e.message, 'error');
        setupButton.disabled = false;
      });
    });
  }

  var login = document.getElementById('local-login');
  if (login) {
    var loginButton = document.getElementById('submit');
    // Straight after setup: say so and fill in the name just chosen.
    var created = new URLSearchParams(window.location.search).get('created');
    var notice = document.getElementById('notice');
    if (created && notice) {
      notice.textContent = '✓ 本地管理员 ' + created + ' 已创建，请输入密码登录。';
      notice.className = 'ok';
      document.getElementById('username').value = created;
      document.getElementById('password').focus();
    }
    login.addEventListener('submit', function (ev) {
      ev.preventDefault();
      loginButton.disabled = true;
      show('', '');
      post('/admin/auth/local-login', {
        username: document.getElementById('username').value.trim(),
        password: document.getElementById('password').value
      }).then(function (r) {
        if (r.ok && r.data && r.data.success !== false) { window.location.replace('/admin/dashboard'); return; }
        show(messageOf(r.data, '登录失败'), 'error');
        loginButton.disabled = false;
      }).catch(function (e) {
        show('网络错误：' + e.message, 'error');
        loginButton.disabled = false;
      });
    });
  }

  var confirmButton = document.getElementById('confirm');
  if (confirmButton && confirmButton.dataset.token) {
    // The token leaves the address bar (and the history) as soon as the page is up.
    history.replaceState(null, '', location.pathname);
    confirmButton.addEventListener('click', function () {
      post('/admin/auth/web-login', {login_type: 'session', session_token: confirmButton.dataset.token})
        .then(function (r) {
          if (r.ok) { location.replace('/admin/dashboard'); return; }
          show(messageOf(r.data, '登录失败'), 'error');
        });
    });
  }
})();
