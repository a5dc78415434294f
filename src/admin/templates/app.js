// Shared by every dashboard page: the JSON calls, building DOM from values
// (always as text, never as HTML), the navigation, the signed-in account and
// the live refresh while the tab is visible.
(function () {
  'use strict';

  var PAGES = [
    ['/admin/dashboard', '首页'],
    ['/admin/overview', '概览'],
    ['/admin/entries-page', '令牌'],
    ['/admin/settings', '设置'],
    ['/admin/categories-page', '分类'],
    ['/admin/routing', '路由'],
    ['/admin/compress-page', '压缩'],
    ['/admin/config-apps', '应用配置'],
    ['/admin/feedback-page', '反馈']
  ];

  function messageOf(data, status) {
    if (data && typeof data === 'object') {
      var e = data.error;
      if (e && typeof e === 'object' && e.message) return String(e.message);
      if (typeof e === 'string' && e) return e;
      if (typeof data.message === 'string' && data.message && (data.status === 'error' || data.status === 'failed' ||
          data.success === false)) return data.message;
      if (typeof data.detail === 'string') return data.detail;
    }
    return '请求失败（HTTP ' + status + '）';
  }

  // A call of the admin API. Bodies go as JSON to this origin; the
  // dashboard's own 401 (the session is gone) leads to the sign-in page,
  // while a route's 401 with a message (the platform refused) is shown like
  // any other failure. Resolves with the answer's JSON; rejects with an
  // Error carrying the API's own message.
  function api(method, url, body) {
    var init = {method: method, credentials: 'same-origin', headers: {'Accept': 'application/json'}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(url, init).then(function (r) {
      return r.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (r.status === 401 && !(data && typeof data.message === 'string')) {
          window.location.href = '/admin/auth/login';
          throw new Error('登录已过期，请重新登录');
        }
        var failed = !r.ok || (data && (data.success === false || data.status === 'error' || data.status === 'failed'));
        if (failed) {
          var err = new Error(messageOf(data, r.status));
          err.status = r.status;
          err.data = data;
          throw err;
        }
        return data;
      });
    });
  }

  // el('td', {class: 'x', onclick: fn}, 'text', node, ...): strings become text nodes.
  function el(tag, attrs) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k.indexOf('on') === 0 && typeof v === 'function') node.addEventListener(k.slice(2), v);
        else if (k === 'class') node.className = v;
        else if (k === 'text') node.textContent = String(v);
        else if (k === 'value') node.value = v;
        else if (k === 'checked') node.checked = !!v;
        else node.setAttribute(k, v === true ? '' : String(v));
      });
    }
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  function append(node, child) {
    if (child === undefined || child === null || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(node, c); }); return; }
    node.appendChild(typeof child === 'object' ? child : document.createTextNode(String(child)));
  }
  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }
  function fill(node) {
    clear(node);
    for (var i = 1; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  function $(id) { return document.getElementById(id); }

  function num(v) {
    if (v === undefined || v === null || v === '') return '0';
    var n = Number(v);
    return isFinite(n) ? n.toLocaleString('zh-CN') : String(v);
  }
  function time(ts) {
    if (!ts) return '—';
    var d = new Date(Number(ts) * 1000);
    return isNaN(d.getTime()) ? String(ts) : d.toLocaleString('zh-CN', {hour12: false});
  }
  function duration(seconds) {
    seconds = Math.max(0, Math.floor(Number(seconds) || 0));
    var d = Math.floor(seconds / 86400), h = Math.floor(seconds % 86400 / 3600), m = Math.floor(seconds % 3600 / 60);
    return (d ? d + ' 天 ' : '') + (h ? h + ' 小时 ' : '') + m + ' 分钟';
  }

  // A message line in place: kind is 'error', 'ok' or ''.
  function say(node, text, kind) {
    if (!node) return;
    node.textContent = text || '';
    node.className = 'message' + (kind ? ' ' + kind : '');
  }
  function sayError(node, err) { say(node, (err && err.message) || String(err), 'error'); }

  function table(headers, rows, emptyText) {
    if (!rows.length) return el('div', {class: 'empty'}, emptyText || '暂无数据');
    return el('table', null,
      el('thead', null, el('tr', null, headers.map(function (h) { return el('th', null, h); }))),
      el('tbody', null, rows.map(function (cells) {
        return el('tr', null, cells.map(function (c) { return el('td', null, c); }));
      })));
  }
  function figure(label, value, id) {
    return el('div', {class: 'figure'}, el('div', {class: 'label'}, label), el('div', {class: 'value', id: id}, value));
  }
  // One alert of the overview data as a line: a main model that no provider
  // serves links to where another is chosen.
  var ROLE_NAMES = {classifier: '分类器', flash: 'Flash', medium: 'Medium', pro: 'Pro'};
  function alertLine(a) {
    if (a.type === 'main_model_unserved') {
      return el('div', {class: 'error main-model-alert', 'data-role': a.role}, '⚠ ',
        (ROLE_NAMES[a.role] || a.role) + '：', a.message, ' ', el('a', {href: '/admin/settings'}, '打开设置'));
    }
    // A main model whose provider failed its recent calls links to that
    // provider's settings, where its address and key are mended.
    if (a.type === 'main_model_failing') {
      return el('div', {class: 'error main-model-alert', 'data-role': a.role}, '⚠ ', a.message, ' ',
        el('a', {href: '/admin/settings#provider=' + encodeURIComponent(a.provider || '')}, '检查 Provider ' + (a.provider || '')));
    }
    if (a.type === 'gateway_stopped') return el('div', {class: 'error gateway-alert'}, '⚠ ', a.message);
    if (a.type === 'port_moved') {
      return el('div', {class: 'warn port-alert'}, '⚠ ', a.message, ' ', el('a', {href: '/admin/config-apps'}, '打开应用配置'));
    }
    return el('div', {class: 'warn'}, '⚠ ', a.model, '：', a.message);
  }
  function badge(text, kind) { return el('span', {class: 'badge ' + (kind || '')}, text); }
  function bar(fraction) {
    var inner = el('span');
    inner.style.width = Math.max(0, Math.min(100, fraction * 100)).toFixed(1) + '%';
    return el('div', {class: 'bar'}, inner);
  }

  // Calls work now and every period milliseconds while the tab is visible;
  // a hidden tab is refreshed as soon as it shows again.
  function live(work, period) {
    var timer = null;
    function run() {
      if (document.visibilityState !== 'visible') return;
      Promise.resolve().then(work).catch(function () {});
    }
    function start() { if (!timer) timer = setInterval(run, period || 5000); }
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible') { run(); start(); }
      else if (timer) { clearInterval(timer); timer = null; }
    });
    run();
    start();
  }

  function ask(text) { return window.confirm(text); }

  var SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs, text) {
    var n = document.createElementNS(SVG, tag);
    Object.keys(attrs || {}).forEach(function (k) { n.setAttribute(k, String(attrs[k])); });
    if (text !== undefined) n.textContent = String(text);
    return n;
  }

  // A 24-hour chart, oldest hour first and the current hour last: a line,
  // or bars whose titles (shown on hover) come from titles[i].
  function hourChart(values, options) {
    options = options || {};
    var max = Math.max.apply(null, values.concat([1]));
    var W = 720, H = 200, left = 36, bottom = 20, top = 10;
    var root = svg('svg', {class: 'chart', viewBox: '0 0 ' + W + ' ' + H, role: 'img', 'aria-label': options.label || ''});
    root.appendChild(svg('line', {class: 'axis', x1: left, y1: H - bottom, x2: W - 4, y2: H - bottom}));
    root.appendChild(svg('line', {class: 'axis', x1: left, y1: top, x2: left, y2: H - bottom}));
    root.appendChild(svg('text', {x: 2, y: top + 8}, num(max)));
    root.appendChild(svg('text', {x: 2, y: H - bottom}, 0));
    var step = (W - left - 8) / 23;
    var height = function (v) { return (v / max) * (H - bottom - top); };
    if (options.bars) {
      var width = Math.max(2, step * 0.7);
      values.forEach(function (v, i) {
        if (!v) return;
        var bar = svg('rect', {class: 'column', x: (left + i * step - width / 2 + step / 2).toFixed(1),
          y: (H - bottom - height(v)).toFixed(1), width: width.toFixed(1), height: height(v).toFixed(1)});
        if (options.titles && options.titles[i]) bar.appendChild(svg('title', null, options.titles[i]));
        root.appendChild(bar);
      });
    } else {
      root.appendChild(svg('polyline', {class: 'line', points: values.map(function (v, i) {
        return (left + i * step).toFixed(1) + ',' + (H - bottom - height(v)).toFixed(1);
      }).join(' ')}));
    }
    [0, 6, 12, 18, 23].forEach(function (i) {
      root.appendChild(svg('text', {x: left + i * step - 8, y: H - 4}, i === 23 ? '现在' : '-' + (24 - i) + 'h'));
    });
    return root;
  }

  // The navigation, the signed-in account and sign-out; the gateway's state
  // in a line under them.
  function shell() {
    var here = window.location.pathname;
    var account = el('span', {id: 'account'}, '');
    var out = el('button', {id: 'sign-out', type: 'button', onclick: function () {
      api('POST', '/admin/auth/logout', {}).catch(function () {}).then(function () {
        window.location.href = '/admin/auth/login';
      });
    }}, '退出登录');
    var header = el('header', {class: 'top'},
      el('span', {class: 'brand'}, 'Lumaro 控制台'),
      el('nav', null, PAGES.map(function (p) {
        return el('a', {href: p[0], class: here === p[0] ? 'active' : ''}, p[1]);
      })),
      el('span', {class: 'account'}, account, out));
    document.body.insertBefore(header, document.body.firstChild);
    var gateway = $('gateway-state');
    api('GET', '/admin/auth/check').then(function (d) {
      var u = (d && d.user) || {};
      // A local sign-in is the local administrator, whatever platform account the tray holds.
      account.textContent = (u.local_admin && u.username) || u.nickname || u.phone || u.name || '本地管理员';
    }).catch(function () {});
    if (gateway) {
      live(function () {
        return api('GET', '/admin/service-health').then(function (h) {
          if (h && h.alive) fill(gateway, badge('网关运行中', 'ok'), ' ', el('span', {class: 'muted'}, h.host || ''));
          else fill(gateway, badge('网关已停止', 'error'), ' 网关未运行：实时数据暂不可用，已保存的数据仍可查看和修改。');
        }).catch(function (e) { sayError(gateway, e); });
      }, 5000);
    }
  }

  window.L = {
    api: api, el: el, fill: fill, clear: clear, $: $, num: num, time: time, duration: duration, say: say,
    sayError: sayError, table: table, figure: figure, badge: badge, alertLine: alertLine, bar: bar, live: live, ask: ask,
    hourChart: hourChart
  };
  shell();
})();
