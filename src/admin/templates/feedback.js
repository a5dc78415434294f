// Feedback: the form, the feedback waiting to be sent, and retry.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;
  function loadPending() {
    return api('GET', '/admin/feedback/pending').then(function (d) {
      L.fill($('pending'), L.table(['标题', '重试次数', '创建时间'], (d.items || []).map(function (i) {
        return [i.title || '（无标题）', L.num(i.retry_count), L.time(i.created_at)];
      }), '没有待发送的反馈。'));
    }, function (e) { L.fill($('pending'), el('div', {class: 'error'}, e.message)); });
  }
  $('feedback-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var body = {title: $('fb-title').value.trim(), content: $('fb-content').value, category: $('fb-category').value,
      priority: $('fb-priority').value};
    if ($('fb-context').checked) body.context_data = {page: location.pathname, user_agent: navigator.userAgent};
    api('POST', '/admin/feedback', body).then(function (d) {
      L.say($('feedback-message'), d && d.status === 'queued' ? '平台暂时无法连接，反馈已保存，稍后自动发送。' :
        ((d && d.message) || '已提交，谢谢！'), 'ok');
      $('feedback-form').reset();
      return loadPending();
    }, function (e) { L.sayError($('feedback-message'), e); });
  });
  $('retry').addEventListener('click', function () {
    api('POST', '/admin/feedback/retry', {}).then(function (d) {
      L.say($('retry-message'), d.message, 'ok');
      return loadPending();
    }, function (e) { L.sayError($('retry-message'), e); });
  });
  L.live(loadPending, 15000);
})();
