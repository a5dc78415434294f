// Home: the gateway's state, requests in flight, today's figures, the live
// token totals, fail-over alerts and main models that no provider serves.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;

  function inFlight(models) {
    var n = 0;
    Object.keys(models || {}).forEach(function (k) { n += Number(models[k].active_requests || 0); });
    return n;
  }

  function load() {
    var overview = api('GET', '/admin/overview/data').then(function (d) {
      var s = d.status || {}, t = d.today || {};
      L.fill($('status'), L.figure('版本', s.version || ''), L.figure('监听', (s.host || '') + ':' + (s.port || '')),
        L.figure('运行时长', L.duration(s.uptime_seconds)));
      L.fill($('today'), L.figure('调用', L.num(t.calls), 'today-calls'), L.figure('成功', L.num(t.successes)),
        L.figure('失败', L.num(t.errors)), L.figure('输入 tokens', L.num(t.input_tokens)),
        L.figure('输出 tokens', L.num(t.output_tokens)), L.figure('压缩节省 tokens', L.num(t.compress_saved_tokens)));
      var alerts = d.alerts || [];
      L.fill($('alerts'), alerts.length ? alerts.map(L.alertLine)
        : el('div', {class: 'empty'}, '没有进行中的故障切换，所有主模型正常。'));
      L.say($('status-message'), '');
    }, function (e) { L.sayError($('status-message'), e); });
    var live = api('GET', '/admin/status').then(function (d) {
      var totals = d.total_tokens || {};
      L.fill($('live'), L.figure('进行中的请求', L.num(inFlight(d.models)), 'in-flight'),
        L.figure('输入 tokens', L.num(totals.input), 'live-input'), L.figure('输出 tokens', L.num(totals.output), 'live-output'));
    }, function (e) { L.fill($('live'), el('div', {class: 'error'}, e.message)); });
    return Promise.all([overview, live]);
  }
  L.live(load, 5000);
})();
