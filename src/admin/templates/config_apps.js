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

  function appName(id) {
    for (var i = 0; i < apps.length; i++) if (apps[i].id === id) return apps[i].name || id;
    return id || '';
  }

  // One group of lines under its heading; nothing when there are none.
  function lines(heading, items, kind) {
    items = (items || []).filter(function (t) { return t !== null && t !== undefined && String(t).trim() !== ''; });
    if (!items.length) return null;
    return el('div', {class: 'result-group ' + (kind || '')}, el('div', {class: 'muted'}, heading),
      el('ul', null, items.map(function (t) { return el('li', null, String(t)); })));
  }

  // What to do after a dry run or an apply, in the result's own words where
  // it has them.
  function nextSteps(r, dryRun) {
    var steps = [];
    if (!r.success) {
      if (r.suggestion) steps.push(r.suggestion);
      steps.push('按上面的错误处理后，再次“预演”。');
      return steps;
    }
    if (dryRun) return ['确认上面的内容无误后，点击“应用”写入配置；原配置会先备份。'];
    if (r.backup_path) steps.push('原配置已备份到 ' + r.backup_path + '，可在下方“备份”中回滚。');
    if (r.restart_message) steps.push(r.restart_message);
    else steps.push('重新打开该应用（命令行工具请新开一个终端），使新配置生效。');
    return steps;
  }

  // One application's result as lines: what will change or changed,
  // warnings, errors, and what to do next.
  function resultBlock(r, dryRun) {
    r = r || {};
    var state = r.success ? L.badge(dryRun ? '预演通过' : '已应用', 'ok') : L.badge(dryRun ? '预演失败' : '失败', 'error');
    var verified = r.verification === true ? '配置验证通过' : (r.verification === false ? '配置验证未通过' : null);
    return el('div', {class: 'result-app', 'data-app': r.app_id || ''},
      el('div', null, el('strong', null, appName(r.app_id)), ' ', state),
      lines(dryRun ? '将要修改' : '已修改', (r.applied_changes || []).concat(verified ? [verified] : [])),
      lines('警告', r.warnings, 'warn'),
      lines('错误', r.errors, 'error'),
      lines('下一步', nextSteps(r, dryRun)),
      dryRun && r.success ? el('div', {class: 'would-write'}) : null);
  }

  // Under a dry run's lines: the content it would write, as the application
  // reads it (the token's key masked); only the files the dry run names,
  // those of this machine.
  function showContent(block, r) {
    var target = block.querySelector('.would-write');
    if (!target || !entryId() || !r) return Promise.resolve();
    return api('GET', '/admin/config-apps/' + encodeURIComponent(r.app_id) + '/manual-guide?entry_id=' +
      encodeURIComponent(entryId())).then(function (g) {
      var named = (g.config_files || []).filter(function (f) {
        return (r.applied_changes || []).some(function (line) { return String(line).indexOf(f.path) >= 0; });
      });
      if (named.length) g = Object.assign({}, g, {config_files: named});
      L.fill(target, guideParts(g, '将写入'));
    }, function (e) { L.fill(target, el('div', {class: 'error'}, e.message)); });
  }

  function showResult(dryRun, results) {
    var blocks = results.map(function (r) { return resultBlock(r, dryRun); });
    L.fill($('result'), el('strong', null, dryRun ? '预演结果（未修改任何文件）' : '应用结果'), blocks);
    $('result').className = '';
    return Promise.all(blocks.map(function (b, i) { return showContent(b, results[i]); }));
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
            : a.needs_apply ? [L.badge('需要重新应用', 'warn'), el('br'), el('span', {class: 'muted needs-apply'},
              a.needs_apply_note + '：请点击“应用”')]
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
      var results = ids.length === 1 ? [Object.assign({app_id: ids[0]}, d)] : (d.results || []);
      showResult(dryRun, results);
      if (!dryRun) { loadBackups(); loadApps(false); }
    }, function (e) { L.sayError($('apps-message'), e); });
  }
  $('dry-run-all').addEventListener('click', function () { apply(picked(), true); });
  $('apply-all').addEventListener('click', function () { apply(picked(), false); });
  $('refresh').addEventListener('click', function () { loadApps(true); });

  // A file's content as its format reads it; the nested map as JSON.
  function contentText(f) {
    var c = f.content !== undefined ? f.content : f.template;
    return typeof c === 'string' ? c : JSON.stringify(c, null, 2);
  }

  // The format of the text contentText shows, which names the label: a
  // TOML or YAML file's settings shown as a nested map are JSON.
  function contentFormat(f) {
    var c = f.content !== undefined ? f.content : f.template;
    return typeof c === 'string' ? f.format : 'json';
  }

  // Files with their content, environment variables and commands of a guide.
  function guideParts(g, verb) {
    var parts = [];
    (g.config_files || []).forEach(function (f) {
      parts.push(el('div', null, verb + '配置文件：', el('span', {class: 'mono'}, f.path), '（' + contentFormat(f) + '）'),
        el('pre', {class: 'secret'}, contentText(f)));
    });
    Object.keys(g.env_vars || {}).forEach(function (k) {
      parts.push(el('div', null, '环境变量：', el('span', {class: 'mono'}, k + '=' + g.env_vars[k])));
    });
    (g.cli_commands || []).forEach(function (c) {
      parts.push(el('div', null, c.description || '命令：', el('pre', {class: 'secret'}, c.command)));
    });
    return parts;
  }

  // The guide for the chosen token (its base URL, its key masked), or with
  // the placeholders when there is none.
  function guide(a) {
    var query = entryId() ? '?entry_id=' + encodeURIComponent(entryId()) : '';
    api('GET', '/admin/config-apps/' + encodeURIComponent(a.id) + '/manual-guide' + query).then(function (g) {
      var parts = [el('strong', null, a.name || a.id)].concat(guideParts(g, ''));
      if (!entryId() && parts.length > 1) parts.push(el('p', {class: 'muted'}, '选择令牌后，这里会填入它的地址和（部分隐藏的）密钥。'));
      if (g.notes) parts.push(el('p', {class: 'muted'}, g.notes));
      if (parts.length === 1) parts.push(el('div', {class: 'empty'}, '该应用没有手动配置说明。'));
      L.fill($('guide'), parts);
      $('guide').className = '';
    }, function (e) { L.sayError($('apps-message'), e); });
  }

  function showRollback(appId, r) {
    r = Object.assign({app_id: appId}, r);
    L.fill($('result'), el('strong', null, '回滚结果'),
      el('div', {class: 'result-app'},
        el('div', null, el('strong', null, appName(appId)), ' ', r.success ? L.badge('已回滚', 'ok') : L.badge('失败', 'error')),
        lines('已恢复', r.applied_changes), lines('警告', r.warnings, 'warn'), lines('错误', r.errors, 'error')));
    $('result').className = '';
    loadBackups();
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
                {backup_id: b.backup_id || b.id}).then(function (r) { showRollback(b.app_id, r); loadApps(false); },
                function (e) { L.sayError($('backup-message'), e); });
            }}, '回滚')]);
        });
      });
      L.fill($('backups'), L.table(['应用', '备份', '时间', '操作'], rows, '还没有备份。应用配置前会自动备份原配置。'));
    }, function (e) { L.sayError($('backup-message'), e); });
  }

  // An application pointed at the gateway gets no answer while a main model
  // is one that no provider serves or whose provider fails every call, nor
  // at a port the gateway moved away from: said above everything else.
  api('GET', '/admin/overview/data').then(function (d) {
    L.fill($('main-models'), (d.alerts || []).filter(function (a) {
      return a.type === 'main_model_unserved' || a.type === 'main_model_failing' || a.type === 'port_moved';
    }).map(L.alertLine));
  }, function (e) { L.sayError($('main-models'), e); });
  api('GET', '/admin/config-apps/agent-status').then(function (d) {
    L.say($('agent'), d.message, d.available ? 'ok' : 'warn');
  }, function (e) { L.sayError($('agent'), e); });
  loadEntries();
  loadApps(false);
  loadBackups();
})();
