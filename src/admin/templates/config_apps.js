// App configuration: apps and their state, the token to use, dry run then
// apply, apply to several, backups and rollback, manual guides and whether
// configuration by the LLM is available.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;
  var apps = [];

  function entryId() { return $('entry').value; }
  function needEntry() {
    if (entryId()) return true;
    L.say($('apps-message'), '请先选择一个令牌；没有令牌时到“令牌”页面创建。', 'error');
    return false;
  }

  // Every warning of a result (and of the per-app results inside it).
  function warningsOf(data) {
    if (!data || typeof data !== 'object') return [];
    var own = Array.isArray(data.warnings) ? data.warnings.slice() : [];
    Object.keys(data).forEach(function (k) {
      if (k !== 'warnings' && data[k] && typeof data[k] === 'object') own = own.concat(warningsOf(data[k]));
    });
    return own;
  }

  function showResult(title, data) {
    var warnings = warningsOf(data).map(function (w) { return el('li', null, '⚠️ ' + w); });
    L.fill($('result'), el('strong', null, title), warnings.length ? el('ul', {class: 'warnings'}, warnings) : null,
      el('pre', {class: 'secret'}, JSON.stringify(data, null, 2)));
    $('result').className = '';
  }

  function loadEntries() {
    return api('GET', '/admin/entries').then(function (d) {
      var select = L.clear($('entry'));
      var list = (d.entries || []).filter(function (e) { return e.status === 'active'; });
      if (!list.length) select.appendChild(el('option', {value: ''}, '没有可用的令牌，请先到“令牌”页面创建'));
      list.forEach(function (e) { select.appendChild(el('option', {value: e.id}, (e.name || e.id) + '（' + e.protocol + '）')); });
    }, function (e) { L.sayError($('apps-message'), e); });
  }

  function loadApps(refresh) {
    return api('GET', '/admin/config-apps/list' + (refresh ? '?refresh=1' : '')).then(function (d) {
      apps = d.apps || [];
      L.fill($('apps'), L.table(['', '应用', '状态', '配置方式', '操作'], apps.map(function (a) {
        return [
          el('input', {type: 'checkbox', class: 'pick', value: a.id, 'aria-label': a.name}),
          [el('strong', null, a.name || a.id), el('br'), el('span', {class: 'muted'}, a.description || '')],
          !a.installed ? L.badge('未检测到', '')
            : a.detected && a.detected.is_configured ? L.badge('已配置', 'ok') : L.badge('已安装', 'ok'),
          a.config_method || '',
          el('div', {class: 'actions'},
            el('button', {type: 'button', onclick: function () { apply([a.id], true); }}, '预演'),
            el('button', {type: 'button', class: 'primary', onclick: function () { apply([a.id], false); }}, '应用'),
            el('button', {type: 'button', onclick: function () { guide(a); }}, '手动配置说明'))
        ];
      }), '没有可配置的应用。'));
      L.say($('apps-message'), d.cached ? '' : '已检测本机应用', '');
    }, function (e) { L.sayError($('apps-message'), e); });
  }

  function picked() {
    return Array.prototype.map.call(document.querySelectorAll('input.pick:checked'), function (b) { return b.value; });
  }

  function apply(ids, dryRun) {
    if (!needEntry()) return;
    if (!ids.length) { L.say($('apps-message'), '请先勾选应用。', 'error'); return; }
    if (!dryRun && !L.ask('把令牌 ' + entryId() + ' 写入 ' + ids.join(', ') + ' 的配置？原配置会先备份。')) return;
    var call = ids.length === 1
      ? api('POST', '/admin/config-apps/' + encodeURIComponent(ids[0]) + '/apply', {entry_id: entryId(), dry_run: dryRun})
      : api('POST', '/admin/config-apps/apply-all', {app_ids: ids, entry_id: entryId(), dry_run: dryRun});
    call.then(function (d) {
      showResult(dryRun ? '预演结果（未修改任何文件）' : '应用结果', d);
      if (!dryRun) { loadBackups(); loadApps(false); }
    }, function (e) { L.sayError($('apps-message'), e); });
  }
  $('dry-run-all').addEventListener('click', function () { apply(picked(), true); });
  $('apply-all').addEventListener('click', function () { apply(picked(), false); });
  $('refresh').addEventListener('click', function () { loadApps(true); });

  function guide(a) {
    api('GET', '/admin/config-apps/' + encodeURIComponent(a.id) + '/manual-guide').then(function (g) {
      var parts = [el('strong', null, a.name || a.id)];
      (g.config_files || []).forEach(function (f) {
        parts.push(el('div', null, '配置文件：', el('span', {class: 'mono'}, f.path), '（' + f.format + '）'),
          el('pre', {class: 'secret'}, typeof f.template === 'string' ? f.template : JSON.stringify(f.template, null, 2)));
      });
      Object.keys(g.env_vars || {}).forEach(function (k) {
        parts.push(el('div', null, '环境变量：', el('span', {class: 'mono'}, k + '=' + g.env_vars[k])));
      });
      (g.cli_commands || []).forEach(function (c) {
        parts.push(el('div', null, c.description || '命令：', el('pre', {class: 'secret'}, c.command)));
      });
      if (g.notes) parts.push(el('p', {class: 'muted'}, g.notes));
      if (parts.length === 1) parts.push(el('div', {class: 'empty'}, '该应用没有手动配置说明。'));
      L.fill($('guide'), parts);
      $('guide').className = '';
    }, function (e) { L.sayError($('apps-message'), e); });
  }

  function loadBackups() {
    return api('GET', '/admin/config-apps/backups').then(function (d) {
      var rows = [];
      var backups = d.backups || {};
      var lists = Array.isArray(backups) ? backups : Object.keys(backups).map(function (k) { return backups[k]; });
      lists.forEach(function (list) {
        (Array.isArray(list) ? list : [list]).forEach(function (b) {
          if (!b || typeof b !== 'object') return;
          rows.push([b.app_id || '', b.backup_id || b.id || '', L.time(b.created_at || b.timestamp),
            el('button', {type: 'button', onclick: function () {
              if (!L.ask('把 ' + b.app_id + ' 的配置恢复到这个备份？')) return;
              api('POST', '/admin/config-apps/' + encodeURIComponent(b.app_id) + '/rollback',
                {backup_id: b.backup_id || b.id}).then(function (r) { showResult('回滚结果', r); loadApps(false); },
                function (e) { L.sayError($('backup-message'), e); });
            }}, '回滚')]);
        });
      });
      L.fill($('backups'), L.table(['应用', '备份', '时间', '操作'], rows, '还没有备份。应用配置前会自动备份原配置。'));
    }, function (e) { L.sayError($('backup-message'), e); });
  }

  api('GET', '/admin/config-apps/agent-status').then(function (d) {
    L.say($('agent'), d.message, d.available ? 'ok' : 'warn');
  }, function (e) { L.sayError($('agent'), e); });
  loadEntries();
  loadApps(false);
  loadBackups();
})();
