// Routing: recent requests, the 24-hour series drawn as SVG and the
// fail-over state.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;
  // Requests per hour over the last 24 hours, all models together.
  function chart(hourly) {
    var counts = [];
    for (var i = 0; i < 24; i++) counts.push(0);
    hourly.forEach(function (h) {
      var k = Number(h.hour_offset);
      if (k >= 0 && k < 24) counts[k] += Number(h.count) || 0;
    });
    return L.hourChart(counts, {label: '24 小时请求数'});
  }

  function load() {
    var data = api('GET', '/admin/routing/data').then(function (d) {
      var hourly = d.hourly_series || [];
      var total = hourly.reduce(function (s, h) { return s + (Number(h.count) || 0); }, 0);
      $('series-legend').textContent = '共 ' + L.num(total) + ' 次请求';
      L.fill($('series'), chart(hourly));
      L.fill($('recent'), L.table(['时间', '客户端', '模型', '状态', '延迟 (ms)', 'tokens', '分类'],
        (d.recent_requests || []).map(function (r) {
          return [L.time(r.timestamp), r.client, el('span', {class: 'mono'}, r.model),
            r.status === 'success' ? L.badge('成功', 'ok') : L.badge(r.status + (r.error_type ? '：' + r.error_type : ''), 'error'),
            String(r.latency_ms), L.num(r.total_tokens), r.category_id || '—'];
        }), '还没有请求记录。请求统计每隔几分钟写入一次。'));
    }, function (e) { L.fill($('recent'), el('div', {class: 'error'}, e.message)); });
    var failover = api('GET', '/admin/failover').then(function (d) {
      var roles = Object.keys(d || {}).filter(function (k) { return d[k] && typeof d[k] === 'object'; });
      L.fill($('failover'), L.table(['角色', '状态', '详情'], roles.map(function (k) {
        var s = d[k];
        var details = Object.keys(s).filter(function (x) { return x !== 'active'; }).map(function (x) {
          var v = s[x];
          return x + '：' + (v !== null && typeof v === 'object' ? JSON.stringify(v) : String(v));
        }).join('；');
        // A main model kept out of routing after failures is not fine,
        // whether or not a backup took over.
        var state = s.active ? L.badge('已切换到备用', 'warn')
          : Number(s.main_cooldown_remaining) > 0 ? L.badge('主模型冷却中', 'warn') : L.badge('正常', 'ok');
        return [k, state, details];
      }), '没有配置故障切换的模型。'));
    }, function (e) { L.fill($('failover'), el('div', {class: 'error'}, e.message)); });
    return Promise.all([data, failover]);
  }
  L.live(load, 10000);
})();
