// What each compression switch needs, from the environment report.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;
  function yes(v) { return v ? L.badge('已就绪', 'ok') : L.badge('未就绪', 'warn'); }
  function load() {
    return api('GET', '/admin/compress/environment').then(function (d) {
      var env = d.environment || {}, cap = d.capabilities || {}, h = d.headroom || {};
      L.fill($('needs'), L.table(['开关', '需要', '状态'], [
        ['启用压缩', '压缩库', yes(h.available)],
        ['文本压缩', '文本压缩模型（首次开启时自动下载）', yes(cap.kompress_ready || env.kompress_model_ready)],
        ['图片压缩', '图片路由模型（首次开启时自动下载）', yes(cap.image_router_ready || env.image_router_ready)],
        ['本地记忆', '句向量模型（首次开启时自动下载）', yes(cap.local_memory)],
        ['其他开关', '只需压缩库', yes(h.available)]
      ]));
      L.fill($('environment'), L.table(['项目', '值'], Object.keys(env).map(function (k) {
        var v = env[k];
        return [k, v !== null && typeof v === 'object' ? JSON.stringify(v) : String(v)];
      })));
    }, function (e) { L.fill($('needs'), el('div', {class: 'error'}, e.message)); });
  }
  L.live(load, 15000);
})();
