// Categories: list, create, edit, toggle, delete, generated classification
// texts (shown in the form for the user to save) and statistics.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;
  var FIELDS = ['display_name', 'description', 'model_main', 'model_backup', 'main_max_concurrent',
    'backup_max_concurrent', 'queue_timeout', 'scheduling_mode', 'priority', 'cooldown', 'compress_profile',
    'compact_prompt', 'classification_prompt'];
  var NUMBERS = ['main_max_concurrent', 'backup_max_concurrent', 'queue_timeout', 'priority', 'cooldown'];
  var categories = [];
  var editing = null;
  var modelProvider = {};

  function options(select, values, emptyText) {
    var keep = select.value;
    L.clear(select);
    select.appendChild(el('option', {value: ''}, emptyText));
    values.forEach(function (v) { select.appendChild(el('option', {value: v[0]}, v[1])); });
    select.value = keep;
  }
  function ensureOption(select, value) {
    if (value && !Array.prototype.some.call(select.options, function (o) { return o.value === value; }))
      select.appendChild(el('option', {value: value}, value + '（未在已配置的 Provider 中）'));
  }

  function loadChoices() {
    var models = api('GET', '/admin/providers').then(function (d) {
      var list = [];
      Object.keys(d.providers || {}).forEach(function (name) {
        (d.providers[name].models || []).forEach(function (m) {
          if (!(m in modelProvider)) { modelProvider[m] = name; list.push([m, m + ' — ' + name]); }
        });
      });
      options($('c-model_main'), list, '— 未设置（分类无法启用）—');
      options($('c-model_backup'), list, '— 无 —');
    });
    var profiles = api('GET', '/admin/compress/profiles').then(function (d) {
      options($('c-compress_profile'), (d.profiles || []).map(function (p) { return [p.id, p.display_name || p.id]; }),
        '— 默认 —');
    }).catch(function () { options($('c-compress_profile'), [], '— 默认 —'); });
    return Promise.all([models, profiles]).catch(function (e) { L.sayError($('form-message'), e); });
  }

  function load() {
    return api('GET', '/admin/categories').then(function (d) {
      categories = d.categories || [];
      $('counts').textContent = '共 ' + L.num(d.total_count) + ' 个分类，' + L.num(d.enabled_count) + ' 个已启用';
      L.fill($('categories'), L.table(['分类', '主模型', '备用模型', '优先级', '状态', '操作'], categories.map(function (c) {
        return [
          [el('strong', null, c.display_name), el('br'), el('span', {class: 'muted mono'}, c.id),
            c.is_builtin ? [' ', L.badge('内置', '')] : null],
          c.model_main || el('span', {class: 'muted'}, '未设置'),
          (c.model_backups && c.model_backups.length ? c.model_backups.join(', ') : c.model_backup) || '—',
          String(c.priority),
          c.enabled ? L.badge('已启用', 'ok') : L.badge('已停用', ''),
          el('div', {class: 'actions'},
            el('button', {type: 'button', onclick: function () { toggle(c); }}, c.enabled ? '停用' : '启用'),
            el('button', {type: 'button', onclick: function () { edit(c); }}, '编辑'),
            c.is_builtin ? el('span', {class: 'muted', title: '内置分类不可删除'}, '内置分类不可删除')
                         : el('button', {type: 'button', class: 'danger', onclick: function () { remove(c); }}, '删除'))
        ];
      }), '还没有分类。在下方新建一个分类并选择主模型，启用后匹配的请求会交给它。'));
      L.say($('list-message'), '');
    }, function (e) { L.sayError($('list-message'), e); });
  }

  function loadStats() {
    return api('GET', '/admin/categories/stats/summary?hours=24').then(function (d) {
      L.fill($('stats'), L.table(['分类', '调用', '成功', 'tokens', '平均延迟 (ms)'], (d.categories || []).map(function (s) {
        return [s.category_id, L.num(s.total_calls), L.num(s.success_calls), L.num(s.total_tokens), String(s.avg_latency_ms)];
      }), '过去 24 小时没有请求。'));
    }, function (e) { L.fill($('stats'), el('div', {class: 'error'}, e.message)); });
  }

  function toggle(c) {
    api('POST', '/admin/categories/' + encodeURIComponent(c.id) + '/toggle', {}).then(function (d) {
      L.say($('list-message'), (d.category.enabled ? '已启用 ' : '已停用 ') + d.category.display_name, 'ok');
      return load();
    }, function (e) { L.sayError($('list-message'), e); });
  }
  function remove(c) {
    if (!L.ask('删除分类 “' + c.display_name + '”？')) return;
    api('DELETE', '/admin/categories/' + encodeURIComponent(c.id)).then(function (d) {
      L.say($('list-message'), d.message || '已删除', 'ok');
      return load();
    }, function (e) { L.sayError($('list-message'), e); });
  }

  function resetForm() {
    editing = null;
    $('category-form').reset();
    $('form-title').textContent = '新建分类';
  }
  $('form-cancel').addEventListener('click', resetForm);

  function edit(c) {
    editing = c;
    $('form-title').textContent = '编辑分类：' + c.display_name;
    FIELDS.forEach(function (f) {
      var input = $('c-' + f);
      if (input.tagName === 'SELECT') ensureOption(input, c[f]);
      input.value = c[f] === undefined || c[f] === null ? '' : c[f];
    });
    $('category-form').scrollIntoView();
  }

  $('category-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var body = {};
    FIELDS.forEach(function (f) {
      var v = $('c-' + f).value;
      body[f] = NUMBERS.indexOf(f) >= 0 ? Number(v) : v;
    });
    body.display_name = body.display_name.trim();
    var call;
    if (editing) {
      body.model_main_provider = modelProvider[body.model_main] || '';
      call = api('PUT', '/admin/categories/' + encodeURIComponent(editing.id), body);
    } else {
      call = api('POST', '/admin/categories', body);
    }
    call.then(function (d) {
      L.say($('form-message'), '已保存分类 ' + d.category.display_name + '（' + d.category.id + '）', 'ok');
      resetForm();
      return load();
    }, function (e) { L.sayError($('form-message'), e); });
  });

  $('generate').addEventListener('click', function () {
    var id = editing ? editing.id : 'new';
    var button = this;
    button.disabled = true;
    L.say($('form-message'), '正在生成，可能需要一分钟…', '');
    api('POST', '/admin/categories/' + encodeURIComponent(id) + '/generate-prompt',
      {display_name: $('c-display_name').value.trim(), description: $('c-description').value}).then(function (d) {
      $('c-compact_prompt').value = d.compact_prompt || '';
      $('c-classification_prompt').value = d.classification_prompt || '';
      L.say($('form-message'), '已由 ' + d.model_used + ' 生成，请检查后点击“保存分类”。', 'ok');
    }, function (e) { L.sayError($('form-message'), e); }).then(function () { button.disabled = false; });
  });

  loadChoices();
  L.live(function () { return Promise.all([load(), loadStats()]); }, 10000);
})();
