// Settings: providers (masked keys, catalogue, add, edit, rename, delete),
// role models with their backup lists, per-model concurrency and queue
// timeouts, reload, the cloud copy, server and auth settings, the LAN switch
// and admin keys.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;
  var providers = {};
  var catalogue = {};
  var editingName = null;
  var config = null;
  var ROLES = [['classifier', '分类器'], ['flash', 'Flash'], ['medium', 'Medium'], ['pro', 'Pro']];

  // --- providers -----------------------------------------------------------
  function loadProviders() {
    return api('GET', '/admin/providers').then(function (d) {
      providers = d.providers || {};
      var names = Object.keys(providers);
      L.fill($('providers'), L.table(['名称', 'API Key', '地址', '模型', '操作'], names.map(function (name) {
        var p = providers[name];
        return [
          el('strong', null, name),
          el('span', {class: 'mono provider-key'}, p.api_key || ''),
          [p.openai_url || '', p.anthropic_url ? [el('br'), p.anthropic_url] : null],
          (p.models || []).join(', '),
          el('div', {class: 'actions'},
            el('button', {type: 'button', onclick: function () { edit(name); }}, '编辑'),
            el('button', {type: 'button', class: 'danger', onclick: function () { remove(name); }}, '删除'))
        ];
      }), '还没有 Provider。在下方从目录选择一个服务商，填入 API Key 后保存。'));
      L.say($('providers-message'), '');
    }, function (e) { L.sayError($('providers-message'), e); });
  }

  function loadCatalogue() {
    return api('GET', '/admin/providers/known').then(function (d) {
      catalogue = d.providers || {};
      var select = $('catalogue');
      Object.keys(catalogue).forEach(function (k) {
        select.appendChild(el('option', {value: k}, catalogue[k].name || k));
      });
    }).catch(function (e) { L.sayError($('provider-form-message'), e); });
  }
  $('catalogue').addEventListener('change', function () {
    var c = catalogue[this.value];
    if (!c) return;
    if (!editingName) $('p-name').value = this.value;
    $('p-openai').value = c.openai_url || '';
    $('p-anthropic').value = c.anthropic_url || '';
    $('p-responses').value = c.responses_url || '';
    $('p-models').value = (c.models || []).join('\n');
  });

  function resetForm() {
    editingName = null;
    $('provider-form').reset();
    $('provider-form-title').textContent = '添加 Provider';
    $('p-key').placeholder = '';
  }
  // What the form's last action said (saved, refused, checked) goes when the
  // next one starts: an old refusal must not stand under a later success.
  function clearFormMessages() {
    L.say($('provider-form-message'), '');
    return L.clear($('probe-results'));
  }
  $('provider-cancel').addEventListener('click', function () {
    resetForm();
    clearFormMessages();
  });

  function edit(name) {
    var p = providers[name];
    clearFormMessages();
    editingName = name;
    $('provider-form-title').textContent = '编辑 Provider：' + name;
    $('p-name').value = name;
    $('p-key').value = '';
    $('p-key').placeholder = p.api_key ? '已保存：' + p.api_key + '（留空不修改）' : '';
    $('p-openai').value = p.openai_url || '';
    $('p-anthropic').value = p.anthropic_url || '';
    $('p-responses').value = p.responses_url || '';
    $('p-models').value = (p.models || []).join('\n');
    $('provider-form').scrollIntoView();
  }

  $('provider-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    clearFormMessages();
    var body = {
      api_key: $('p-key').value.trim(),
      openai_url: $('p-openai').value.trim(),
      anthropic_url: $('p-anthropic').value.trim(),
      responses_url: $('p-responses').value.trim(),
      models: $('p-models').value.split('\n').map(function (s) { return s.trim(); }).filter(Boolean)
    };
    var name = $('p-name').value.trim();
    var call;
    if (editingName) {
      body.old_name = editingName;
      body.new_name = name;
      call = api('POST', '/admin/providers/update', body);
    } else {
      body.name = name;
      call = api('POST', '/admin/providers/add', body);
    }
    call.then(function (d) {
      L.say($('provider-form-message'), d.message || '已保存', 'ok');
      resetForm();
      return Promise.all([loadProviders(), loadConfig()]);
    }, function (e) { L.sayError($('provider-form-message'), e); });
  });

  // --- capability probes: one request each, shown as they finish -------------
  var OUTCOMES = {ok: '通过', model_not_found: '模型不存在', unsupported: '不支持', auth_error: '认证失败',
    rate_limited: '被限流', upstream_error: '上游错误', error: '失败', inconclusive: '无法确定', skipped: '跳过'};
  function formProvider() {
    return {
      old_name: editingName || '',
      name: $('p-name').value.trim(),
      api_key: $('p-key').value.trim(),
      openai_url: $('p-openai').value.trim(),
      anthropic_url: $('p-anthropic').value.trim(),
      responses_url: $('p-responses').value.trim(),
      models: $('p-models').value.split('\n').map(function (s) { return s.trim(); }).filter(Boolean)
    };
  }
  $('probe').addEventListener('click', function () {
    var p = formProvider();
    var out = clearFormMessages();
    if (!p.models.length) { L.say($('provider-form-message'), '请先填写模型。', 'error'); return; }
    var protocol = p.openai_url ? 'openai' : 'anthropic';
    var steps = [];
    p.models.forEach(function (m) {
      ['', 'image', 'audio', 'video', 'document'].forEach(function (kind) { steps.push([m, kind]); });
    });
    var button = this;
    button.disabled = true;
    steps.reduce(function (chain, step) {
      return chain.then(function () {
        var line = el('div', null, step[0] + ' · ' + (step[1] || '文本') + '：检测中…');
        out.appendChild(line);
        return api('POST', '/admin/providers/verify-probe', {old_name: p.old_name, api_key: p.api_key,
          openai_url: p.openai_url, anthropic_url: p.anthropic_url, model: step[0], protocol: protocol,
          modality: step[1]}).then(function (d) {
          var r = d.result || {};
          L.fill(line, step[0] + ' · ' + (step[1] || '文本') + '：', L.badge(OUTCOMES[r.status] || r.status,
            r.status === 'ok' ? 'ok' : (r.status === 'skipped' || r.status === 'inconclusive' ? '' : 'error')),
            r.detail ? ' ' + r.detail : '');
        }, function (e) { L.fill(line, step[0] + ' · ' + (step[1] || '文本') + '：', el('span', {class: 'error'}, e.message)); });
      });
    }, Promise.resolve()).then(function () { button.disabled = false; });
  });
  $('import-verify').addEventListener('click', function () {
    var p = formProvider();
    var out = clearFormMessages();
    out.appendChild(el('div', null, '正在检查 ' + p.models.length + ' 个模型…'));
    api('POST', '/admin/providers/import-verify', {name: p.name, old_name: p.old_name, api_key: p.api_key,
      openai_url: p.openai_url, anthropic_url: p.anthropic_url, responses_url: p.responses_url, models: p.models,
      existing_capabilities: {}})
      .then(function (d) {
        var results = d.results || {};
        L.fill(out, el('div', {class: d.all_passed ? 'ok' : 'warn'}, d.all_passed ? '全部模型检查通过' :
          '未通过的模型：' + (d.failed_models || []).join(', ')),
        L.table(['模型', '结果', '图片', '音频', '视频', '文档'], Object.keys(results).map(function (m) {
          var r = results[m], c = r.capabilities || {};
          return [m, r.status === 'ok' ? L.badge('通过', 'ok') : [L.badge('失败', 'error'), ' ', r.error || ''],
            c.image ? '✓' : '—', c.audio ? '✓' : '—', c.video ? '✓' : '—', c.document ? '✓' : '—'];
        })));
      }, function (e) { L.fill(out, el('div', {class: 'error'}, e.message)); });
  });

  function remove(name) {
    if (!L.ask('删除 Provider “' + name + '”？使用它的模型设置和分类会被清空。')) return;
    api('POST', '/admin/providers/delete', {name: name}).then(function (d) {
      var cleared = d.cleared || {};
      var lines = [d.message || '已删除'];
      if ((cleared.models || []).length) lines.push('已清空模型设置：' + cleared.models.join(', '));
      (cleared.categories || []).forEach(function (c) {
        lines.push('分类 ' + (c.name || c.id) + ' 已清空：' + (c.fields || []).join(', '));
      });
      L.fill($('providers-message'), lines.map(function (t) { return el('div', {class: 'ok'}, t); }));
      return Promise.all([loadProvidersKeepMessage(), loadConfig()]);
    }, function (e) { L.sayError($('providers-message'), e); });
  }
  function loadProvidersKeepMessage() {
    var keep = Array.prototype.slice.call($('providers-message').childNodes);
    return loadProviders().then(function () { L.fill($('providers-message'), keep); });
  }

  // --- role models, backup lists and concurrency ------------------------------
  function modelSelect(id, value, choices) {
    var s = el('select', {id: id}, el('option', {value: ''}, '— 未设置 —'));
    choices.forEach(function (c) { s.appendChild(el('option', {value: c}, c)); });
    if (value && choices.indexOf(value) < 0) s.appendChild(el('option', {value: value}, value + '（不在已配置的 Provider 中）'));
    s.value = value || '';
    return s;
  }
  // A backup is "provider::model" in the page; a model without a provider
  // (as older files write it) is "::model".
  function backupValue(b) {
    if (b && typeof b === 'object') return (b.provider || '') + '::' + (b.model || '');
    return '::' + String(b || '');
  }
  function backupEntry(value) {
    var cut = value.indexOf('::');
    var provider = value.slice(0, cut), model = value.slice(cut + 2);
    return provider ? {provider: provider, model: model} : model;
  }
  function backupLabel(value) {
    var cut = value.indexOf('::');
    return value.slice(cut + 2) + (cut > 0 ? '（' + value.slice(0, cut) + '）' : '');
  }
  var pairs = [];
  function backupRow(value) {
    var s = el('select', {class: 'backup', 'aria-label': '备用模型'}, el('option', {value: ''}, '— 选择模型 —'));
    pairs.forEach(function (v) { s.appendChild(el('option', {value: v}, backupLabel(v))); });
    if (value && pairs.indexOf(value) < 0) {
      s.appendChild(el('option', {value: value}, backupLabel(value) + '（不在已配置的 Provider 中）'));
    }
    s.value = value || '';
    var row = el('div', {class: 'actions backup-row'}, s);
    row.appendChild(el('button', {type: 'button', class: 'danger', onclick: function () {
      row.parentNode.removeChild(row);
    }}, '移除'));
    return row;
  }
  function loadConfig() {
    return api('GET', '/admin/config').then(function (d) {
      config = d;
      var models = d.models || {};
      var choices = [];
      pairs = [];
      (d.enabled_models || []).forEach(function (pair) {
        pair = String(pair);
        var m = pair.split('::').slice(1).join('::');
        if (m && choices.indexOf(m) < 0) choices.push(m);
        if (m && pairs.indexOf(pair) < 0) pairs.push(pair);
      });
      var form = L.clear($('models-form'));
      ROLES.forEach(function (r) {
        form.appendChild(el('label', {for: 'm-' + r[0]}, r[1] + ' 主模型'));
        form.appendChild(modelSelect('m-' + r[0], models[r[0]], choices));
        form.appendChild(el('label', null, r[1] + ' 备用模型（按顺序尝试）'));
        var list = el('div', {id: 'b-' + r[0]});
        var backups = models[r[0] + '_backups'] || (models[r[0] + '_backup'] ? [models[r[0] + '_backup']] : []);
        backups.forEach(function (b) { list.appendChild(backupRow(backupValue(b))); });
        form.appendChild(list);
        form.appendChild(el('p', null, el('button', {type: 'button', id: 'b-add-' + r[0], onclick: function () {
          list.appendChild(backupRow(''));
        }}, '添加备用模型')));
      });
      form.appendChild(el('p', null, el('button', {type: 'submit', class: 'primary', id: 'models-save'}, '保存模型设置')));
      renderConcurrency(d.concurrency || {}, choices);
    }, function (e) { L.sayError($('models-message'), e); });
  }
  $('models-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var models = {};
    ROLES.forEach(function (r) {
      models[r[0]] = $('m-' + r[0]).value;
      var seen = {};
      models[r[0] + '_backups'] = Array.prototype.map.call($('b-' + r[0]).querySelectorAll('select.backup'),
        function (s) { return s.value; }).filter(function (v) {
        if (!v || seen[v]) return false;
        seen[v] = true;
        return true;
      }).map(backupEntry);
    });
    api('POST', '/admin/config/update', {models: models}).then(function (d) {
      L.say($('models-message'), d.message || '已保存', 'ok');
      return loadConfig();
    }, function (e) { L.sayError($('models-message'), e); });
  });

  var QUEUES = [['classification', '分类'], ['simple', '简单'], ['medium', '中等'], ['complex', '复杂']];
  var queues = QUEUES;
  function limitRow(key, value) {
    var row = el('div', {class: 'actions limit-row'},
      el('input', {class: 'limit-model', list: 'model-keys', value: key || '', placeholder: '模型或 Provider::模型',
        'aria-label': '模型'}),
      el('input', {class: 'limit-value', type: 'number', min: '1', step: '1', value: value ? String(value) : '',
        'aria-label': '最大并发'}));
    row.appendChild(el('button', {type: 'button', class: 'danger', onclick: function () {
      row.parentNode.removeChild(row);
    }}, '移除'));
    return row;
  }
  function renderConcurrency(c, choices) {
    var keys = L.clear($('model-keys'));
    choices.concat(pairs).forEach(function (k) { keys.appendChild(el('option', {value: k})); });
    var list = L.clear($('per-model'));
    var perModel = c.per_model || {};
    Object.keys(perModel).forEach(function (k) { list.appendChild(limitRow(k, perModel[k])); });
    var timeouts = c.queue_timeout || {};
    // The saved map replaces the stored one whole: labels of the file that
    // are not among ours are kept as they are.
    queues = QUEUES.slice();
    Object.keys(timeouts).forEach(function (k) {
      if (!queues.some(function (q) { return q[0] === k; })) queues.push([k, k]);
    });
    L.fill($('queue-timeouts'), queues.map(function (q) {
      return el('label', null, q[1] + ' ', el('input', {id: 'qt-' + q[0], type: 'number', min: '1',
        value: timeouts[q[0]] !== undefined ? String(timeouts[q[0]]) : ''}));
    }));
  }
  $('limit-add').addEventListener('click', function () { $('per-model').appendChild(limitRow('', '')); });
  $('concurrency-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var perModel = {}, problem = null;
    Array.prototype.forEach.call($('per-model').querySelectorAll('.limit-row'), function (row) {
      var key = row.querySelector('.limit-model').value.trim();
      var text = row.querySelector('.limit-value').value.trim();
      if (!key && !text) return;
      var n = Number(text);
      if (!key) problem = problem || '请填写模型名称。';
      else if (!/^\d+$/.test(text) || n < 1) problem = problem || key + '：最大并发须为不小于 1 的整数。';
      else if (perModel[key] !== undefined) problem = problem || key + ' 重复出现。';
      else perModel[key] = n;
    });
    var timeouts = {};
    queues.forEach(function (q) {
      var text = $('qt-' + q[0]).value.trim();
      if (!text) return;
      var n = Number(text);
      if (!(n > 0)) problem = problem || q[1] + '：排队超时须大于 0。';
      else timeouts[q[0]] = n;
    });
    if (problem) { L.say($('concurrency-message'), problem, 'error'); return; }
    var body = {concurrency: {per_model: perModel}};
    if (Object.keys(timeouts).length) body.concurrency.queue_timeout = timeouts;
    api('POST', '/admin/config/update', body).then(function (d) {
      L.say($('concurrency-message'), d.message || '已保存', 'ok');
      return loadConfig();
    }, function (e) { L.sayError($('concurrency-message'), e); });
  });

  // --- configuration -------------------------------------------------------
  $('reload').addEventListener('click', function () {
    api('POST', '/admin/config/reload', {}).then(function (d) {
      L.say($('config-message'), d.message || '已重新加载', 'ok');
      return Promise.all([loadProviders(), loadConfig()]);
    }, function (e) { L.sayError($('config-message'), e); });
  });
  $('export-cloud').addEventListener('click', function () {
    api('POST', '/admin/config/export-cloud', {}).then(function (d) { L.say($('config-message'), d.message, 'ok'); },
      function (e) { L.sayError($('config-message'), e); });
  });
  var imported = null;
  $('import-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    api('POST', '/admin/config/import-cloud', {password: $('import-password').value}).then(function (d) {
      $('import-password').value = '';
      imported = d.data || {};
      $('import-data').textContent = JSON.stringify(imported, null, 2);
      $('import-preview').className = '';
      L.say($('config-message'), d.message || '', 'ok');
    }, function (e) { L.sayError($('config-message'), e); });
  });
  $('import-cancel').addEventListener('click', function () {
    imported = null;
    $('import-preview').className = 'hidden';
  });
  $('import-apply').addEventListener('click', function () {
    if (!imported) return;
    api('POST', '/admin/config/update', imported).then(function (d) {
      imported = null;
      $('import-preview').className = 'hidden';
      L.say($('config-message'), d.message || '已应用', 'ok');
      return Promise.all([loadProviders(), loadConfig()]);
    }, function (e) { L.sayError($('config-message'), e); });
  });

  // --- server, auth and the LAN switch ---------------------------------------
  var lanEnabled = false;
  function loadServer() {
    return Promise.all([api('GET', '/admin/settings/data'), api('GET', '/admin/auth/check')]).then(function (r) {
      var s = (r[0].data || {}).server || {}, a = (r[0].data || {}).auth || {};
      lanEnabled = !!r[1].lan_enabled;
      L.fill($('server'), L.table(['项目', '值'], [
        ['监听地址', s.host + ':' + s.port],
        ['局域网访问', lanEnabled ? '已开启' : '仅本机'],
        ['本机局域网 IP', r[1].local_ip || ''],
        // The gateway serves plain HTTP only: a set tls_enabled changes nothing.
        ['TLS', s.tls_enabled ? '已设置开启，但不生效（网关只提供 HTTP）' : '未开启'],
        ['允许的 Host', (s.allowed_hosts || []).join(', ') || '—'],
        ['可信网络', (a.trusted_networks || []).join(', ') || '—'],
        ['自动封禁', a.auto_block_enabled ? (a.auto_block_failed_attempts + ' 次失败 / ' + a.auto_block_window_minutes +
          ' 分钟内，封禁 ' + a.auto_block_block_hours + ' 小时') : '未开启']
      ]));
      $('lan-toggle').textContent = lanEnabled ? '关闭局域网访问' : '开启局域网访问';
    }, function (e) { L.sayError($('lan-message'), e); });
  }
  // Polls until the gateway answers `alive` or the deadline passes.
  function gatewayIs(alive, deadline) {
    return api('GET', '/admin/service-health').then(function (h) {
      if (!!(h && h.alive) === alive) return true;
      throw new Error('not yet');
    }).catch(function () {
      if (Date.now() > deadline) return false;
      return new Promise(function (r) { setTimeout(r, 500); }).then(function () { return gatewayIs(alive, deadline); });
    });
  }
  // The gateway stops a moment after the switch answers: the one still
  // answering right after it is the old one. Wait for it to go, then for the
  // new one to answer.
  function waitForRestart() {
    var start = Date.now();
    return gatewayIs(false, start + 10000).then(function () { return gatewayIs(true, start + 40000); });
  }
  $('lan-toggle').addEventListener('click', function () {
    var wanted = !lanEnabled;
    if (!L.ask(wanted ? '开启局域网访问？网关将重启，局域网内的设备可以使用令牌访问。' : '关闭局域网访问？网关将重启。')) return;
    var button = this;
    button.disabled = true;
    api('POST', '/admin/lan-toggle', {enabled: wanted}).then(function (d) {
      L.say($('lan-message'), (d.message || '') + (d.restarting ? ' 正在等待网关重新响应…' : ''), 'ok');
      return (d.restarting ? waitForRestart() : Promise.resolve(true)).then(function (up) {
        L.say($('lan-message'), up ? '网关已重新响应。' : '网关在 40 秒内没有响应，请查看日志。', up ? 'ok' : 'error');
        return loadServer();
      });
    }, function (e) { L.sayError($('lan-message'), e); }).then(function () { button.disabled = false; });
  });

  // --- admin keys ------------------------------------------------------------
  function loadKeys() {
    return api('GET', '/admin/keys').then(function (d) {
      L.fill($('keys'), L.table(['名称', '前缀', '权限', '创建时间', '最近使用', '操作'], (d.data || []).map(function (k) {
        return [k.name, el('span', {class: 'mono'}, k.key_prefix), (k.scopes || []).join(', '), L.time(k.created_at),
          L.time(k.last_used_at), el('button', {type: 'button', class: 'danger', onclick: function () {
            if (!L.ask('吊销管理密钥 “' + k.name + '”？')) return;
            api('DELETE', '/admin/keys/' + encodeURIComponent(k.id)).then(loadKeys,
              function (e) { L.sayError($('keys-message'), e); });
          }}, '吊销')];
      }), '还没有管理密钥。需要脚本或其他程序访问管理接口时，在上方创建一个。'));
    }, function (e) { L.sayError($('keys-message'), e); });
  }
  $('key-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    api('POST', '/admin/keys', {name: $('key-name').value.trim()}).then(function (d) {
      $('new-admin-key-value').textContent = d.data.full_key;
      $('new-admin-key').className = '';
      $('key-name').value = '';
      return loadKeys();
    }, function (e) { L.sayError($('keys-message'), e); });
  });
  $('hide-admin-key').addEventListener('click', function () {
    $('new-admin-key-value').textContent = '';
    $('new-admin-key').className = 'hidden';
  });

  // The local model wizard saved a provider.
  document.addEventListener('lumaro:providers-changed', function () { Promise.all([loadProviders(), loadConfig()]); });

  loadCatalogue();
  loadConfig();
  loadServer();
  loadKeys();
  // Reached from an alert about a provider (#provider=<name>): its form opens.
  var named = /^#provider=(.*)$/.exec(window.location.hash);
  loadProviders().then(function () {
    var name = named ? decodeURIComponent(named[1]) : '';
    if (name && providers[name]) edit(name);
  });
  L.live(loadProviders, 10000);
})();
