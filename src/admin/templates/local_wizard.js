// The Local llama.cpp wizard of the settings page: hardware detection, the
// model server's download, the model choice, the start (which downloads the
// model) and the save as a provider. While a step runs, its progress is
// polled; cancel stops the server the wizard started and resets the
// progress.
(function () {
  'use strict';
  var api = L.api, el = L.el, $ = L.$;
  var BASE = '/admin/providers/local-llm/';
  var run = null;  // the wizard run in progress: {cancelled, target, runner, model, label, result}
  var poller = null;

  function step(name) {
    Array.prototype.forEach.call($('wizard-steps').children, function (li) {
      li.className = li.getAttribute('data-step') === name ? 'current' : '';
    });
  }
  function body() { return L.clear($('wizard-body')); }
  function say(text, kind) { L.say($('wizard-message'), text, kind); }

  function showProgress(p) {
    var box = $('wizard-progress');
    if (!p) { box.className = 'hidden'; return; }
    box.className = '';
    var percent = Math.max(0, Math.min(100, Number(p.percent) || 0));
    $('wizard-progress-bar').style.width = percent.toFixed(1) + '%';
    $('wizard-progress-text').textContent = Math.round(percent) + '% ' + (p.detail || p.status || '');
  }
  function stopPolling() {
    if (poller) clearInterval(poller);
    poller = null;
  }
  function poll(key) {
    stopPolling();
    showProgress({percent: 0, detail: '准备中…'});
    function once() {
      api('POST', BASE + 'wizard/download-progress', {}).then(function (d) {
        var p = (d.progress || {})[key];
        if (p && poller) showProgress(p);
      }).catch(function () {});
    }
    poller = setInterval(once, 1000);
    once();
  }
  // One step's call: progress polled meanwhile; a cancelled run ignores the answer.
  function stepCall(key, path, payload) {
    var mine = run;
    poll(key);
    return api('POST', BASE + path, payload).then(function (d) {
      stopPolling();
      if (mine !== run || mine.cancelled) throw null;
      showProgress({percent: 100, detail: '完成'});
      return d;
    }, function (e) {
      stopPolling();
      if (mine !== run || mine.cancelled) throw null;
      showProgress(null);
      throw e;
    });
  }
  // A failed step ends the run: opening the wizard again starts over.
  function failed(e) {
    if (!e) return;
    say(e.message, 'error');
    run = null;
  }

  // The first label no configured local provider uses: '' (the default
  // instance), then '2', '3', ...
  function freeLabel() {
    return api('GET', '/admin/providers').then(function (d) {
      var taken = {};
      var all = d.providers || {};
      Object.keys(all).forEach(function (name) {
        if (all[name].local_llm) taken[all[name].local_llm_label || ''] = true;
      });
      if (!taken['']) return '';
      for (var i = 2;; i++) if (!taken[String(i)]) return String(i);
    });
  }

  function open() {
    if (run && !run.cancelled) { $('wizard').scrollIntoView(); return; }
    run = {cancelled: false};
    $('wizard').className = 'card';
    $('wizard').scrollIntoView();
    say('');
    detect();
  }

  function detect() {
    step('hwdetect');
    L.fill(body(), el('p', null, '正在下载硬件检测工具并检测本机硬件…'));
    Promise.all([stepCall('hwdetect', 'wizard/download-hwdetect', {}),
      api('POST', BASE + 'wizard/used-models', {}), freeLabel()]).then(function (r) {
      var hw = r[0], recommend = hw.recommend || {};
      run.target = hw.target || recommend.target || '';
      run.label = r[2];
      run.context = Number(recommend.context_len) || 4096;
      var used = r[1].used_models || [];
      run.models = (recommend.available_models || []).filter(function (m) { return used.indexOf(m.name) < 0; });
      var devices = ((hw.hw_info || {}).hardware || []).map(function (d) {
        return (d.name || d.type || '设备') + (d.vram_mb ? '（显存 ' + L.num(d.vram_mb) + ' MB）' : '');
      });
      L.fill(body(), L.table(['项目', '值'], [
        ['平台', hw.platform || ''],
        ['运行目标', run.target],
        ['硬件', devices.join('，') || '—'],
        ['推荐模型', recommend.recommended_model || '—']
      ]), el('p', {class: 'actions'}, el('button', {type: 'button', class: 'primary', id: 'wizard-runner',
        onclick: downloadRunner}, '下一步：下载模型服务')));
    }, failed);
  }

  function downloadRunner() {
    step('runner');
    L.fill(body(), el('p', null, '正在下载 ' + run.target + ' 的模型服务…'));
    stepCall('runner', 'wizard/download-runner', {target: run.target}).then(function (d) {
      run.runner = d.runner_path;
      chooseModel();
    }, failed);
  }

  function chooseModel() {
    step('model');
    showProgress(null);
    if (!run.models.length) {
      L.fill(body(), el('div', {class: 'empty'}, '没有适合本机且尚未添加的模型。已添加的本地模型可以在上方的 Provider 列表中管理。'));
      return;
    }
    var list = el('div', {id: 'wizard-models'});
    run.models.forEach(function (m, i) {
      list.appendChild(el('label', {class: 'choice'}, el('input', {type: 'radio', name: 'wizard-model', value: m.name,
        checked: i === 0}), ' ', el('strong', null, m.name), ' ', el('span', {class: 'muted'}, m.size_display || '')));
    });
    L.fill(body(), el('p', null, '选择要在本机运行的模型（首次启动时下载）：'), list,
      el('p', {class: 'actions'}, el('button', {type: 'button', class: 'primary', id: 'wizard-start', onclick: start},
        '下载模型并启动')));
  }

  function start() {
    var chosen = document.querySelector('input[name="wizard-model"]:checked');
    if (!chosen) { say('请选择一个模型。', 'error'); return; }
    run.model = chosen.value;
    step('start-server');
    say('');
    L.fill(body(), el('p', null, '正在下载并启动 ' + run.model + '，大模型的下载可能需要几分钟…'));
    stepCall('start-server', 'wizard/start-server', {runner_path: run.runner, port: 8080, model_name: run.model,
      context_length: run.context, label: run.label}).then(function (d) {
      run.result = d;
      saveForm();
    }, failed);
  }

  function saveForm() {
    step('save');
    var mine = run, r = run.result;
    var name = el('input', {id: 'wizard-name', value: 'local-' + String(r.model_name || run.model).toLowerCase()
      .replace(/\.gguf$/, '').replace(/[^a-z0-9._-]+/g, '-')});
    L.fill(body(), el('p', {class: 'ok'}, '模型服务已启动：' + r.openai_url + (r.lan_enabled ? '（局域网可访问）' : '')),
      L.table(['项目', '值'], [['模型', r.model_name || run.model], ['上下文长度', String(r.context_length || '')]]),
      el('label', {for: 'wizard-name'}, 'Provider 名称'), name,
      el('p', {class: 'actions'}, el('button', {type: 'button', class: 'primary', id: 'wizard-save', onclick: function () {
        // The local server asks for no key; a provider needs one, so it
        // gets a placeholder.
        api('POST', '/admin/providers/add', {name: name.value.trim(), api_key: 'local', openai_url: r.openai_url || '',
          anthropic_url: r.anthropic_url || '', models: [r.model_name || mine.model], local_llm: true,
          local_llm_label: mine.label}).then(function (d) {
          run = null;
          L.fill(body(), el('p', {class: 'ok'}, d.message || '已保存'));
          say('');
          showProgress(null);
          document.dispatchEvent(new Event('lumaro:providers-changed'));
        }, function (e) { say(e.message, 'error'); });  // the server runs on: fix the name and save again
      }}, '保存为 Provider')));
  }

  $('wizard-cancel').addEventListener('click', function () {
    if (run) run.cancelled = true;
    stopPolling();
    api('POST', BASE + 'wizard/cancel', {}).then(function (d) {
      showProgress(null);
      L.fill(body(), el('p', null, d.stopped ? '已取消，本机模型服务已停止。' : '已取消。'));
      say('');
      step('');
    }, failed);
  });
  $('wizard-open').addEventListener('click', open);
  $('catalogue').addEventListener('change', function () {
    if (this.value === 'local llama.cpp') open();
  });
})();
