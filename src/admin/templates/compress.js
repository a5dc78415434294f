// Compression: switches with model download progress, repair, profiles with
// reference counts, today's summary, the environment and the hourly chart.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;
  var LABELS = {
    enabled: '启用压缩',
    compress_system_messages: '压缩系统消息',
    inflation_guard: '防止压缩后变长',
    feat_text_compress: '文本压缩（需要模型）',
    feat_image_compress: '图片压缩（需要模型）',
    feat_local_memory: '本地记忆（需要模型）',
    feat_tool_output: '工具输出压缩',
    feat_code_aware: '代码感知',
    feat_cache_optimizer: '缓存优化',
    feat_stable_prefix: '稳定前缀',
    feat_dynamic_content: '动态内容处理',
    feat_length_prediction: '长度预测',
    feat_reread: '重读优化',
    protect_recent: '保护最近消息数',
    min_tokens_to_compress: '最少 tokens 才压缩'
  };
  var settings = {};

  function save(change) {
    return api('POST', '/admin/compress/settings', change).then(function (d) {
      L.say($('switch-message'), '已保存' + (d.model_download ? '，正在下载所需模型' : ''), 'ok');
      return load();
    }, function (e) { L.sayError($('switch-message'), e); });
  }

  function renderSwitches(d) {
    settings = d;
    var keys = Object.keys(d).filter(function (k) {
      return k === 'enabled' || k === 'compress_system_messages' || k === 'inflation_guard' || k.indexOf('feat_') === 0;
    });
    var rows = keys.map(function (k) {
      var box = el('input', {type: 'checkbox', id: 'sw-' + k, checked: !!d[k], onchange: function () {
        var change = {};
        change[k] = this.checked;
        save(change);
      }});
      return [el('label', {for: 'sw-' + k}, LABELS[k] || k), box];
    });
    ['protect_recent', 'min_tokens_to_compress'].forEach(function (k) {
      if (!(k in d)) return;
      var input = el('input', {type: 'number', id: 'sw-' + k, value: String(d[k]), min: '0', onchange: function () {
        var change = {};
        change[k] = Number(this.value);
        save(change);
      }});
      rows.push([el('label', {for: 'sw-' + k}, LABELS[k] || k), input]);
    });
    L.fill($('switches'), L.table(['设置', '值'], rows));
    renderDownloads(d.model_download || {});
  }

  function renderDownloads(map) {
    var keys = Object.keys(map || {});
    L.fill($('downloads'), keys.map(function (k) {
      var p = map[k] || {};
      var fraction = typeof p === 'number' ? p / 100 : Number(p.progress || p.percent || 0) / 100;
      return el('div', null, '模型 ' + k + '：' + (p.status || '') + ' ' + Math.round(fraction * 100) + '%', L.bar(fraction),
        p.error ? el('div', {class: 'error'}, p.error) : null);
    }));
  }

  var BACKENDS = {none: '无（只按规则压缩，不用模型）', pytorch: 'PyTorch', pytorch_mps: 'PyTorch（Apple MPS）',
    onnx: 'ONNX', onnx_cpu: 'ONNX（CPU）', onnx_coreml: 'ONNX（Core ML）'};
  var DEVICES = {none: '—', cpu: 'CPU', mps: 'Apple MPS', cuda: 'CUDA'};
  function installed(v) { return v ? '已安装' + (typeof v === 'string' ? ' ' + v : '') : '未安装'; }
  function ready(v) { return v ? '已就绪' : '未下载'; }
  // The report's notes in the page's words; the library's own note is the
  // 压缩库 line already.
  function note(text) {
    if (/^Active compression backend:/.test(text)) return null;
    if (/^Image router needs a tensor runtime/.test(text)) return '图片路由需要张量运行时，此版本不包含。';
    var forced = /^Backend forced by env var: (.*)$/.exec(text);
    if (forced) return '模型后端由环境变量 HEADROOM_KOMPRESS_BACKEND 指定：' + forced[1];
    return text;
  }

  // The environment report as labelled lines; the compression library is
  // named once, here, from what was detected on this machine.
  function environmentRows(env) {
    var deps = env.dependencies || {}, models = env.models || {}, gpu = env.gpu || {};
    var rows = [
      ['压缩库', deps.headroom ? '内置规则压缩库 ' + deps.headroom + '（使用中）' : '不可用'],
      ['模型后端', BACKENDS[env.backend] || env.backend || '—'],
      ['设备', DEVICES[env.device] || env.device || '—'],
      ['GPU', gpu.cuda ? 'CUDA' + (gpu.name ? ' ' + gpu.name : '') : (gpu.mps ? 'Apple MPS' : '无')],
      ['张量运行时', installed(deps.torch)],
      ['句向量模型库', installed(deps.sentence_transformers)],
      ['ONNX 运行时', installed(deps.onnxruntime)],
      ['文本压缩模型', ready(models.kompress)],
      ['图片路由模型', ready(models.image_router)]
    ];
    var notes = (env.notes || []).map(function (n) { return note(String(n)); }).filter(Boolean);
    if (notes.length) rows.push(['说明', el('ul', {class: 'notes'}, notes.map(function (n) { return el('li', null, n); }))]);
    return rows;
  }

  // Today's figures under their names; anything else the summary carries is
  // not for this card.
  var SUMMARY = [
    ['enabled', '压缩', function (v) { return v ? '已开启' : '已关闭'; }],
    ['requests_compressed', '已压缩的请求', L.num],
    ['requests_skipped', '未压缩的请求', L.num],
    ['tokens_before', '压缩前 tokens', L.num],
    ['tokens_after', '压缩后 tokens', L.num],
    ['tokens_saved', '节省的 tokens', L.num],
    ['compression_ratio', '节省比例', String]
  ];

  function loadProfiles() {
    return api('GET', '/admin/compress/profiles').then(function (d) {
      L.fill($('profiles'), L.table(['配置', '目标比例', '引用的分类', '操作'], (d.profiles || []).map(function (p) {
        var ratio = el('input', {type: 'number', step: '0.05', min: '0.05', max: '1', value: String(p.target_ratio),
          id: 'ratio-' + p.id, 'aria-label': '目标比例'});
        return [[el('strong', null, p.display_name || p.id), el('br'), el('span', {class: 'muted mono'}, p.id),
          p.is_builtin ? [' ', L.badge('内置', '')] : null],
          ratio, L.num(p.ref_count),
          el('div', {class: 'actions'},
            el('button', {type: 'button', onclick: function () {
              api('PUT', '/admin/compress/profiles/' + encodeURIComponent(p.id), {target_ratio: Number(ratio.value)})
                .then(function () { L.say($('profile-message'), '已保存 ' + p.id, 'ok'); return loadProfiles(); },
                  function (e) { L.sayError($('profile-message'), e); });
            }}, '保存'),
            p.is_builtin ? null : el('button', {type: 'button', class: 'danger', onclick: function () {
              if (!L.ask('删除压缩配置 “' + (p.display_name || p.id) + '”？')) return;
              api('DELETE', '/admin/compress/profiles/' + encodeURIComponent(p.id))
                .then(function () { L.say($('profile-message'), '已删除 ' + p.id, 'ok'); return loadProfiles(); },
                  function (e) { L.sayError($('profile-message'), e); });
            }}, '删除'))];
      }), '还没有压缩配置。在下方新建一个，然后在分类中选择它。'));
    }, function (e) { L.sayError($('profile-message'), e); });
  }
  $('profile-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var body = {id: $('pf-id').value.trim(), display_name: $('pf-name').value.trim()};
    if ($('pf-ratio').value) body.target_ratio = Number($('pf-ratio').value);
    api('POST', '/admin/compress/profiles', body).then(function () {
      $('profile-form').reset();
      L.say($('profile-message'), '已创建 ' + body.id, 'ok');
      return loadProfiles();
    }, function (e) { L.sayError($('profile-message'), e); });
  });

  $('repair').addEventListener('click', function () {
    api('POST', '/admin/compress/repair-model', {}).then(function (d) { L.say($('repair-message'), d.message, 'ok'); },
      function (e) { L.sayError($('repair-message'), e); });
  });

  // Tokens saved per hour, the current hour last; the store keys its hours
  // "YYYY-MM-DDTHH" in UTC.
  function renderHourly(rows) {
    var saved = [], titles = [];
    for (var i = 0; i < 24; i++) { saved.push(0); titles.push(''); }
    var now = Date.parse(new Date().toISOString().slice(0, 13) + ':00:00Z');
    var total = 0, compressed = 0;
    rows.forEach(function (r) {
      var at = Date.parse(String(r.hour) + ':00:00Z');
      var index = 23 - Math.round((now - at) / 3600000);
      if (!(index >= 0 && index < 24)) return;
      var value = Math.max(0, Number(r.tokens_saved) || 0);
      saved[index] += value;
      total += value;
      compressed += Number(r.compressed) || 0;
      titles[index] = L.time(at / 1000) + '：压缩 ' + L.num(r.compressed) + ' 次，' + L.num(r.tokens_before) + ' → ' +
        L.num(r.tokens_after) + ' tokens，节省 ' + L.num(r.tokens_saved);
    });
    if (!rows.length) {
      L.fill($('hourly'), el('div', {class: 'empty'}, '过去 24 小时没有压缩记录。开启压缩后，经过网关的请求会在这里按小时统计。'));
      return;
    }
    L.fill($('hourly'), el('p', {id: 'hourly-legend', class: 'muted'},
      '24 小时内压缩 ' + L.num(compressed) + ' 次，节省 ' + L.num(total) + ' tokens（每小时节省的 tokens，悬停查看详情）'),
    L.hourChart(saved, {label: '每小时节省的 tokens', bars: true, titles: titles}));
  }

  function load() {
    var s = api('GET', '/admin/compress/settings').then(renderSwitches, function (e) { L.sayError($('switch-message'), e); });
    var sum = api('GET', '/admin/compress/summary').then(function (d) {
      L.fill($('summary'), SUMMARY.filter(function (s) { return s[0] in d; }).map(function (s) {
        return L.figure(s[1], s[2](d[s[0]]), 'sum-' + s[0]);
      }));
    }, function (e) { L.fill($('summary'), el('div', {class: 'error'}, e.message)); });
    var hourly = api('GET', '/admin/compress/stats?hours=24').then(function (d) {
      renderHourly(d.stats || []);
    }, function (e) { L.fill($('hourly'), el('div', {class: 'error'}, e.message)); });
    return Promise.all([s, sum, hourly]);
  }

  api('GET', '/admin/compress/environment').then(function (d) {
    L.fill($('environment'), L.table(['项目', '状态'], environmentRows(d.environment || {})));
  }, function (e) { L.fill($('environment'), el('div', {class: 'error'}, e.message)); });
  loadProfiles();
  L.live(load, 5000);
})();
