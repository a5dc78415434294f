// Tokens: the list with masked keys, period figures, quota use and live
// requests; create (the whole key shown once), edit, pause and resume,
// regenerate, delete and the quota status.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;
  var entries = [];
  var editing = null;

  function limitValue(input) {
    var v = input.value.trim();
    return v === '' ? -1 : Number(v);
  }
  function quotaType(tokens, calls) {
    if (tokens > 0 && calls > 0) return 'both';
    if (tokens > 0) return 'tokens';
    return calls > 0 ? 'calls' : 'unlimited';
  }
  function limitText(v) { return v === undefined || v === null || Number(v) < 0 ? '' : String(v); }

  // The whole key appears only here, in the page's memory and on screen,
  // until the user hides it.
  function showKey(key) {
    $('new-key-value').textContent = key;
    $('new-key').className = '';
  }
  function hideKey() {
    $('new-key-value').textContent = '';
    $('new-key').className = 'hidden';
  }
  $('hide-key').addEventListener('click', hideKey);
  $('copy-key').addEventListener('click', function () {
    var key = $('new-key-value').textContent;
    if (navigator.clipboard) {
      navigator.clipboard.writeText(key).then(function () { L.say($('create-message'), '已复制到剪贴板', 'ok'); },
        function () { L.say($('create-message'), '复制失败，请手动选择复制', 'error'); });
    }
  });

  function periodCell(s) {
    if (!s) return el('span', {class: 'muted'}, '无调用');
    return [L.num(s.total_calls) + ' 次', el('br'), el('span', {class: 'muted'}, L.num(s.total_tokens) + ' tokens')];
  }
  function quotaCell(e) {
    if (e.quota_type === 'unlimited' && Number(e.quota_token_limit) < 0 && Number(e.quota_call_limit) < 0)
      return el('span', {class: 'muted'}, '不限');
    var u = e.quota_usage || {};
    var parts = [];
    if (Number(e.quota_token_limit) > 0) {
      var used = Number(u.tokens_used || 0);
      parts.push(L.num(used) + ' / ' + L.num(e.quota_token_limit) + ' tokens', L.bar(used / Number(e.quota_token_limit)));
    }
    if (Number(e.quota_call_limit) > 0) {
      var calls = Number(u.calls_used || 0);
      parts.push(L.num(calls) + ' / ' + L.num(e.quota_call_limit) + ' 次', L.bar(calls / Number(e.quota_call_limit)));
    }
    if (e.quota_paused_at) parts.push(L.badge('配额已用完，已暂停', 'warn'));
    return parts.length ? parts : el('span', {class: 'muted'}, '不限');
  }

  // A button for something the token's rules forbid: marked unavailable with
  // the reason; asking anyway shows the API's own answer.
  function action(label, handler, forbidden, danger) {
    var b = el('button', {type: 'button', class: danger ? 'danger' : '', title: forbidden || null, onclick: handler},
      label);
    if (forbidden) b.classList.add('unavailable');
    return b;
  }

  function rules(e) {
    var exclusive = Number(e.exclusive) > 0;
    var system = e.type === 'system';
    return {
      exclusive: exclusive,
      system: system,
      deleteReason: system ? '系统令牌不可删除' : (exclusive ? '专属令牌仅能由其所属 Agent 通过 CLI 删除' : null),
      regenerateReason: exclusive ? '专属令牌仅能由其所属 Agent 通过 CLI 重新生成密钥' : null
    };
  }

  function row(e) {
    var r = rules(e);
    var paused = e.status === 'paused';
    var kinds = [e.type || 'custom'];
    if (r.exclusive) kinds.push('专属令牌');
    if (r.system) kinds.push('系统令牌');
    var reasons = [r.deleteReason, r.regenerateReason].filter(Boolean);
    return [
      [el('strong', null, e.name || e.id), el('br'), el('span', {class: 'muted mono'}, e.id)],
      el('span', {class: 'mono key'}, e.api_key || ''),
      kinds.join(' · '),
      paused ? L.badge('已暂停', 'warn') : (e.status === 'active' ? L.badge('启用', 'ok') : L.badge(e.status || '', '')),
      L.num(e.active_requests),
      periodCell(e.stats_today), periodCell(e.stats_week), periodCell(e.stats_month),
      quotaCell(e),
      [el('div', {class: 'actions'},
        action('编辑', function () { startEdit(e); }),
        paused ? action('恢复', function () { setStatus(e, 'active'); })
               : action('暂停', function () { setStatus(e, 'paused'); }),
        e.quota_paused_at ? action('解除配额暂停', function () { resumeQuota(e); }) : null,
        action('重新生成密钥', function () { regenerate(e); }, r.regenerateReason),
        action('配额状态', function () { quotaStatus(e); }),
        action('删除', function () { remove(e); }, r.deleteReason, true)),
       reasons.length ? el('div', {class: 'muted'}, reasons.join('；')) : null]
    ];
  }

  function render(data) {
    entries = (data && data.entries) || [];
    var s = (data && data.summary) || {};
    L.fill($('summary'), L.figure('令牌总数', L.num(s.total_entries)), L.figure('启用中', L.num(s.active_entries)),
      L.figure('今日调用', L.num(s.total_calls_today)), L.figure('今日 tokens', L.num(s.total_tokens_today)));
    L.fill($('entries'), L.table(['令牌', '密钥', '类型', '状态', '进行中', '今日', '本周', '本月', '配额', '操作'],
      entries.map(row), '还没有令牌。在上方“新建令牌”创建一个，然后把密钥填入你的应用。'));
  }

  function load() {
    return api('GET', '/admin/entries').then(function (d) { render(d); L.say($('list-message'), ''); },
      function (e) { L.sayError($('list-message'), e); });
  }

  function setStatus(e, status) {
    api('PUT', '/admin/entries/' + encodeURIComponent(e.id), {status: status}).then(function () {
      L.say($('list-message'), status === 'paused' ? '已暂停 ' + e.id : '已恢复 ' + e.id, 'ok');
      return load();
    }, function (err) { L.sayError($('list-message'), err); });
  }
  function resumeQuota(e) {
    api('POST', '/admin/entries/' + encodeURIComponent(e.id) + '/resume', {}).then(function () {
      L.say($('list-message'), '已解除配额暂停 ' + e.id, 'ok');
      return load();
    }, function (err) { L.sayError($('list-message'), err); });
  }
  function regenerate(e) {
    if (!L.ask('重新生成令牌 “' + (e.name || e.id) + '” 的密钥？旧密钥将立即失效。')) return;
    api('POST', '/admin/entries/' + encodeURIComponent(e.id) + '/regenerate-key', {}).then(function (d) {
      showKey(d.api_key);
      L.say($('create-message'), '已为 ' + e.id + ' 生成新密钥', 'ok');
      $('new-key').scrollIntoView();
      return load();
    }, function (err) { L.sayError($('list-message'), err); });
  }
  function remove(e) {
    if (!L.ask('删除令牌 “' + (e.name || e.id) + '”？使用它的应用将无法再访问网关。')) return;
    api('DELETE', '/admin/entries/' + encodeURIComponent(e.id)).then(function (d) {
      L.say($('list-message'), (d && d.message) || '已删除 ' + e.id, 'ok');
      return load();
    }, function (err) { L.sayError($('list-message'), err); });
  }
  function quotaStatus(e) {
    api('GET', '/admin/entries/' + encodeURIComponent(e.id) + '/quota-status').then(function (d) {
      var lines = Object.keys(d || {}).map(function (k) {
        var v = d[k];
        return el('div', null, el('span', {class: 'muted'}, k + '：'), typeof v === 'object' ? JSON.stringify(v) : String(v));
      });
      L.fill($('quota'), el('strong', null, '配额状态：' + e.id), lines);
    }, function (err) { L.sayError($('edit-message'), err); });
  }

  function startEdit(e) {
    editing = e;
    var r = rules(e);
    $('edit-empty').className = 'hidden';
    $('edit-form').className = 'stack';
    $('edit-title').textContent = e.id + (r.exclusive ? '（专属令牌：仅可修改状态和配额）' : '');
    $('edit-name').value = e.name || '';
    $('edit-description').value = e.description || '';
    $('edit-name').disabled = r.exclusive;
    $('edit-description').disabled = r.exclusive;
    $('edit-token-limit').value = limitText(e.quota_token_limit);
    $('edit-call-limit').value = limitText(e.quota_call_limit);
    $('edit-quota-period').value = e.quota_period || 'daily';
    L.say($('edit-message'), '');
    $('edit-form').scrollIntoView();
  }
  $('edit-cancel').addEventListener('click', function () {
    editing = null;
    $('edit-form').className = 'stack hidden';
    $('edit-empty').className = 'empty';
  });
  $('edit-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    if (!editing) return;
    var body = {
      quota_token_limit: limitValue($('edit-token-limit')),
      quota_call_limit: limitValue($('edit-call-limit')),
      quota_period: $('edit-quota-period').value
    };
    body.quota_type = quotaType(body.quota_token_limit, body.quota_call_limit);
    if (!rules(editing).exclusive) {
      body.name = $('edit-name').value.trim();
      body.description = $('edit-description').value;
    }
    api('PUT', '/admin/entries/' + encodeURIComponent(editing.id), body).then(function () {
      L.say($('edit-message'), '已保存', 'ok');
      return load();
    }, function (err) { L.sayError($('edit-message'), err); });
  });

  $('create-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var limit = limitValue($('new-token-limit'));
    var body = {
      id: $('new-id').value.trim(),
      name: $('new-name').value.trim() || undefined,
      protocol: $('new-protocol').value,
      quota_token_limit: limit,
      quota_type: quotaType(limit, -1),
      quota_period: $('new-quota-period').value
    };
    api('POST', '/admin/entries', body).then(function (d) {
      showKey(d.entry.api_key);
      L.say($('create-message'), '令牌 ' + d.entry.id + ' 已创建', 'ok');
      $('create-form').reset();
      return load();
    }, function (err) { L.sayError($('create-message'), err); });
  });

  L.live(load, 5000);
})();
