// Overview: live status per model, windowed and accumulated statistics, the
// queue, downloads, version and service health.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;

  function failed(node) { return function (e) { L.fill(node, el('div', {class: 'error'}, e.message)); }; }

  function load() {
    var version = api('GET', '/admin/version').then(function (v) {
      return api('GET', '/admin/service-health').then(function (h) {
        L.fill($('service'), L.figure('版本', v.display || v.version || ''),
          L.figure('网关', h.alive ? '运行中' : '已停止'), L.figure('监听', h.host || '—'));
      });
    }).catch(failed($('service')));
    var status = api('GET', '/admin/status').then(function (d) {
      var models = d.models || {};
      L.fill($('models'), L.table(['模型', '进行中', '并发上限', '调用', '成功', '失败', '输入 tokens', '输出 tokens'],
        Object.keys(models).map(function (k) {
          var m = models[k];
          return [el('span', {class: 'mono'}, k), L.num(m.active_requests), L.num(m.max_concurrent), L.num(m.total_calls),
            L.num(m.success_calls), L.num(m.error_calls), L.num(m.total_input_tokens), L.num(m.total_output_tokens)];
        }), '网关还没有处理过请求。把令牌填入你的应用后，这里会显示每个模型的实时状态。'));
    }).catch(failed($('models')));
    var queue = api('GET', '/admin/queue').then(function (d) {
      var q = d.queues || {};
      L.fill($('queue'), L.table(['模型', '排队', '进行中', '并发上限'], Object.keys(q).map(function (k) {
        return [k, L.num(q[k].queued), L.num(q[k].active), L.num(q[k].max_concurrent)];
      }), '没有排队的请求。'));
    }).catch(failed($('queue')));
    var windowed = api('GET', '/admin/stats?window=' + encodeURIComponent($('window').value)).then(function (d) {
      L.fill($('windowed'), L.table(['模型', 'Provider', '调用', '成功', '失败', '输入', '输出', '平均延迟 (ms)'],
        (d.results || []).map(function (r) {
          return [r.model, r.provider || '—', L.num(r.total_calls), L.num(r.success_calls), L.num(r.error_calls),
            L.num(r.total_input_tokens), L.num(r.total_output_tokens), String(r.latency_avg)];
        }), '这段时间没有请求。'));
    }).catch(failed($('windowed')));
    var accumulated = api('GET', '/admin/accumulated').then(function (d) {
      var m = d.models || {};
      L.fill($('accumulated'), L.table(['模型', '调用', '成功', '失败', '超时', 'tokens', '压缩节省'],
        Object.keys(m).map(function (k) {
          var r = m[k];
          return [k, L.num(r.total_calls), L.num(r.success_calls), L.num(r.error_calls), L.num(r.timeout_calls),
            L.num(r.total_tokens), L.num(r.total_compress_saved_tokens)];
        }), '还没有请求记录。'));
    }).catch(failed($('accumulated')));
    var downloads = api('GET', '/admin/downloads').then(function (d) {
      var list = d.downloads || [];
      if (!Array.isArray(list)) list = Object.keys(list).map(function (k) { return Object.assign({name: k}, list[k]); });
      L.fill($('downloads'), list.length ? list.map(function (t) {
        var total = Number(t.total_bytes || t.total || 0), done = Number(t.downloaded_bytes || t.downloaded || 0);
        return el('div', null, (t.name || t.id || t.url || '') + ' — ' + (t.status || ''),
          total > 0 ? L.bar(done / total) : null, t.error ? el('div', {class: 'error'}, t.error) : null);
      }) : el('div', {class: 'empty'}, '没有进行中的下载。'));
    }).catch(failed($('downloads')));
    return Promise.all([version, status, queue, windowed, accumulated, downloads]);
  }
  $('window').addEventListener('change', load);
  L.live(load, 5000);
})();
