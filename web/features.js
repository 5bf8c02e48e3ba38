// The management centre's Clipboard, AI and Cloud pages, the snippet editor,
// the mailbox rows and the audio panel of Settings. Built on window.ZeltoPage;
// every text from the program or the user goes in as textContent.
(function () {
  "use strict";

  var P = window.ZeltoPage;
  var R = window.ZeltoRules;
  var z = window.zelto;
  var $ = P.$;
  var el = P.el;
  var str = P.str;
  var ignore = P.ignore;

  var HISTORY_SHOWN = 5;
  var SERVER_READ_EVERY = 5 * 60000;
  var VOLUME_AFTER = 150;
  var FOCUS_AFTER = 30;

  // ------------------------------------------------------------ snippets

  var snippets = { list: [], print: null, editing: null };

  function readSnippets() {
    return P.invoke("snippet_list")
      .then(
        function (list) {
          return Array.isArray(list) ? list.filter(function (s) { return s && typeof s === "object"; }) : [];
        },
        function () {
          return [];
        }
      )
      .then(function (list) {
        var print = R.snippetPrint(list);
        snippets.list = list;
        if (print === snippets.print) return;
        snippets.print = print;
        drawSnippets();
      });
  }

  function drawSnippets() {
    var box = $("snippet-list");
    if (!snippets.list.length) {
      box.replaceChildren(el("div", "empty", "还没有常用片段。把账号、手机号或固定回复保存到这里，快捷面板会置顶显示。"));
      return;
    }
    var now = Date.now();
    var cards = snippets.list.map(function (s) {
      var card = el("div", "snippet");
      card.dataset.id = str(s.id);
      var title = el("div", "snippet-title");
      title.appendChild(el("span", "snippet-name", str(s.title)));
      if (s.pinned === true) title.appendChild(el("span", "tag accent", "置顶"));
      card.appendChild(title);
      card.appendChild(el("div", "snippet-preview", R.preview(s.text)));
      var foot = el("div", "snippet-foot");
      foot.appendChild(el("span", "snippet-age", R.age(s.updated_at, now)));
      var edit = el("button", { class: "link", type: "button" }, "编辑");
      edit.addEventListener("click", function (e) {
        e.stopPropagation();
        openEditor(s);
      });
      foot.appendChild(edit);
      card.appendChild(foot);
      card.addEventListener("click", function () {
        activateSnippet(s);
      });
      return card;
    });
    box.replaceChildren.apply(box, cards);
  }

  function activateSnippet(s) {
    var text = window.ZeltoSnippets.render(str(s.text));
    P.call("snippet_activate", { id: s.id, text: text })
      .then(function () {
        P.toast("已复制到电脑和手机");
        readHistory();
      })
      .catch(ignore);
  }

  function openEditor(s) {
    snippets.editing = s || null;
    P.setText("snippet-title", s ? "编辑常用片段" : "新建常用片段");
    $("snippet-name").value = s ? str(s.title) : "";
    $("snippet-text").value = s ? str(s.text) : "";
    $("snippet-pinned").checked = !!(s && s.pinned === true);
    P.setText("snippet-hint", "内容只保存在这台电脑，后续会通过加密连接同步到你自己的其他电脑。");
    $("snippet-hint").classList.remove("error");
    $("snippet-delete").hidden = !s;
    $("sheet-snippet").hidden = false;
    setTimeout(function () {
      (s ? $("snippet-text") : $("snippet-name")).focus();
    }, FOCUS_AFTER);
  }

  function closeEditor() {
    $("sheet-snippet").hidden = true;
    snippets.editing = null;
  }

  function editorError(error) {
    P.setText("snippet-hint", str(error));
    $("snippet-hint").classList.add("error");
  }

  function saveSnippet() {
    var s = snippets.editing;
    P.invoke("snippet_save", {
      id: s ? s.id : null,
      title: $("snippet-name").value,
      text: $("snippet-text").value,
      pinned: $("snippet-pinned").checked,
    }).then(function () {
      closeEditor();
      readSnippets();
      P.toast("常用片段已保存");
    }, editorError);
  }

  function deleteSnippet() {
    var s = snippets.editing;
    if (!s) return;
    if (!window.confirm("删除「" + str(s.title) + "」？")) return;
    P.invoke("snippet_delete", { id: s.id }).then(function () {
      closeEditor();
      readSnippets();
      P.toast("已删除常用片段");
    }, editorError);
  }

  // ------------------------------------------------------------ history

  var history = { list: [], print: null, all: false };

  function readHistory() {
    return P.invoke("clip_history")
      .then(
        function (list) {
          return Array.isArray(list) ? list.filter(function (h) { return h && typeof h === "object"; }) : [];
        },
        function () {
          return [];
        }
      )
      .then(function (list) {
        history.list = list;
        drawHistory(false);
      });
  }

  function drawHistory(force) {
    var list = history.list;
    var badge = $("badge-clipboard");
    badge.textContent = String(list.length);
    badge.hidden = list.length === 0;
    var print = R.historyPrint(list, history.all);
    if (!force && print === history.print) return;
    history.print = print;
    $("history-card").hidden = list.length === 0;
    var now = Date.now();
    var shown = history.all ? list : list.slice(0, HISTORY_SHOWN);
    var rows = shown.map(function (h) {
      var row = el("div", "row history-item");
      row.dataset.id = str(h.id);
      if (h.kind === "image" && typeof h.thumb === "string" && h.thumb) {
        row.appendChild(el("img", { class: "history-thumb", alt: "", src: h.thumb }));
      }
      var text = el("div", "row-text");
      text.appendChild(el("div", "row-title history-text", h.kind === "image" ? "图片" : str(h.text)));
      text.appendChild(el("div", "row-sub", (h.from === "phone" ? "手机" : "电脑") + " · " + R.age(h.at, now)));
      row.appendChild(text);
      row.addEventListener("click", function () {
        P.call("clip_recopy_id", { id: h.id })
          .then(function () {
            P.toast("已复制到电脑和手机");
            readHistory();
          })
          .catch(ignore);
      });
      return row;
    });
    var box = $("history-list");
    box.replaceChildren.apply(box, rows);
    var more = $("history-more");
    more.hidden = list.length <= HISTORY_SHOWN;
    more.textContent = history.all ? "收起" : "显示全部 " + list.length + " 条";
  }

  // ------------------------------------------------------------ AI

  var PROVIDERS = {
    deepseek: { name: "DeepSeek", base: "https://api.deepseek.com/v1", baseHint: "留空使用 https://api.deepseek.com/v1", model: "deepseek-chat" },
    openai: { name: "OpenAI 兼容", base: "https://…/v1", baseHint: "填写兼容服务的 Base URL，例如 https://…/v1", model: "" },
    ollama: { name: "Ollama", base: "http://127.0.0.1:11434/v1", baseHint: "本机 Ollama 默认使用 127.0.0.1:11434", model: "qwen2.5:7b" },
  };
  var ai = { status: null, busy: false };

  function provider(name) {
    return PROVIDERS[name] || PROVIDERS.deepseek;
  }

  function applyProvider(name) {
    var p = provider(name);
    $("ai-base").placeholder = name === "deepseek" ? "https://…/v1" : p.base;
    $("ai-model").placeholder = p.model || "模型名";
    P.setText("ai-base-hint", p.baseHint);
    P.setText("ai-model-hint", p.model ? "默认 " + p.model : "必填");
  }

  function drawAi() {
    var s = ai.status;
    var name = s && PROVIDERS[s.provider] ? s.provider : $("ai-provider").value;
    if (s) {
      P.setText("ai-key-hint", s.keySet === true ? "Key 已加密保存；留空不会修改" : name === "ollama" ? "Ollama 可以留空" : "使用 Windows DPAPI 加密保存在本机");
      P.setText("ai-status", s.configured === true ? provider(name).name + " 已就绪" : "尚未配置");
    }
    $("ai-ready").hidden = !(s && s.configured === true);
    var ready = !!(s && s.configured === true) && !ai.busy;
    var buttons = document.querySelectorAll("[data-ai]");
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = !ready;
  }

  function takeAiStatus(s, fill) {
    if (!s || typeof s !== "object") return;
    ai.status = s;
    if (fill) {
      var name = PROVIDERS[s.provider] ? s.provider : "deepseek";
      $("ai-provider").value = name;
      applyProvider(name);
      $("ai-base").value = str(s.baseUrl);
      $("ai-model").value = str(s.model);
    }
    drawAi();
  }

  function readAi() {
    P.invoke("ai_status").then(
      function (s) {
        takeAiStatus(s, true);
      },
      function (error) {
        P.setText("ai-status", str(error));
      }
    );
  }

  function saveAi(apiKey) {
    P.invoke("ai_save", {
      provider: $("ai-provider").value,
      baseUrl: $("ai-base").value,
      model: $("ai-model").value,
      apiKey: apiKey,
    }).then(
      function (s) {
        $("ai-key").value = "";
        takeAiStatus(s, false);
        P.toast("AI 配置已保存");
      },
      function (error) {
        P.setText("ai-status", str(error));
      }
    );
  }

  function runAi(action) {
    var input = $("ai-input").value.trim();
    if (!input) {
      P.toast("请先输入或粘贴文本", "error");
      $("ai-input").focus();
      return;
    }
    if (!(ai.status && ai.status.configured === true)) {
      P.toast("请先保存 AI 配置", "error");
      return;
    }
    var instruction = $("ai-instruction").value.trim();
    ai.busy = true;
    drawAi();
    var box = $("ai-result");
    box.hidden = false;
    box.classList.remove("failed");
    P.setText("ai-result-text", "正在请求 AI…");
    P.setText("ai-result-line", "");
    P.invoke("ai_run", {
      action: action,
      input: input,
      instruction: instruction || null,
      language: action === "translate" ? $("ai-language").value : null,
    })
      .then(
        function (answer) {
          var text = answer && typeof answer === "object" ? answer.text : answer;
          P.setText("ai-result-text", text);
          var from = answer && typeof answer === "object" && answer.provider ? answer : ai.status || {};
          var who = from.provider === "ollama" ? "Ollama" : str(from.provider);
          P.setText("ai-result-line", who + " · " + str(from.model) + " · 已复制到剪贴板");
          P.toast("AI 结果已复制");
        },
        function (error) {
          box.classList.add("failed");
          P.setText("ai-result-text", str(error));
          P.setText("ai-result-line", "请求失败");
        }
      )
      .then(function () {
        ai.busy = false;
        drawAi();
      });
  }

  // ------------------------------------------------------------ cloud

  var cloud = { status: null, server: null, serverAt: 0, running: false, again: false, againServer: false, historyOpen: false };

  // One refresh at a time; asking during a run makes it do one more pass.
  function refreshCloud(withServer) {
    if (cloud.running) {
      cloud.again = true;
      if (withServer) cloud.againServer = true;
      return;
    }
    cloud.running = true;
    cloudPass(!!withServer);
  }

  function cloudPass(withServer) {
    P.invoke("cloud_status")
      .then(function (status) {
        cloud.status = status && typeof status === "object" ? status : null;
        var bound = !!(cloud.status && cloud.status.bound === true);
        if (bound && (withServer || !cloud.server || Date.now() - cloud.serverAt > SERVER_READ_EVERY)) {
          return P.invoke("cloud_server_settings").then(function (server) {
            cloud.server = server && typeof server === "object" ? server : null;
            cloud.serverAt = Date.now();
          });
        }
      })
      .catch(function () {
        cloud.status = null;
        cloud.server = null;
      })
      .then(function () {
        drawCloud();
        if (cloud.again) {
          var server = cloud.againServer;
          cloud.again = false;
          cloud.againServer = false;
          cloudPass(server);
        } else {
          cloud.running = false;
        }
      });
  }

  function takeCloudStatus(status) {
    if (status && typeof status === "object") {
      cloud.status = status;
      drawCloud();
    }
  }

  function drawCloud() {
    var s = cloud.status;
    if (!s) return;
    $("cloud-body").hidden = false;
    $("cloud-enabled").checked = s.enabled === true;
    $("cloud-notifications").checked = s.notifications === true;
    $("cloud-mail").checked = s.mail === true;
    $("cloud-pill").hidden = s.connected !== true;
    var server = cloud.server;
    P.setText(
      "cloud-ai-hint",
      server ? (server.ai_key_set === true ? "Key 已配置，当前使用 AI 摘要" : "未配置 Key，当前使用规则摘要") : "绑定并连接服务器后可配置"
    );
    var bound = s.bound === true;
    P.setText("cloud-bind", bound ? "重新绑定" : "绑定");
    var device = $("cloud-device");
    if (bound) {
      var line = "已绑定 " + str(s.device);
      if (s.connected === true) line += " · 云端在线";
      else if (typeof s.lastError === "string" && s.lastError) line += " · " + s.lastError;
      else line += " · 离线";
      device.replaceChildren(document.createTextNode(line));
    } else {
      // Unbound: where the 6-digit code is found.
      device.replaceChildren(document.createTextNode("在中继服务的状态页查看 6 位绑定码"));
      if (typeof s.statusUrl === "string" && s.statusUrl) {
        device.appendChild(document.createTextNode("："));
        device.appendChild(el("span", "selectable", s.statusUrl));
      }
    }
    var last = "尚未收到云端消息";
    if (typeof s.lastSync === "number" && s.lastSync > 0) {
      last = R.monthDayTime(s.lastSync) + " · " + (s.channel === "cloud" ? "云端" : "未知通道");
    }
    P.setText("cloud-last", last);
    var buttons = $("cloud-retention").querySelectorAll("button");
    for (var i = 0; i < buttons.length; i++) {
      var on = Number(buttons[i].dataset.days) === s.retention;
      buttons[i].classList.toggle("on", on);
      buttons[i].setAttribute("aria-pressed", on ? "true" : "false");
    }
  }

  function prefs(patch) {
    var args = { notifications: null, retention: null, mail: null, deepseekKey: null };
    for (var k in patch) args[k] = patch[k];
    return args;
  }

  function openCloudHistory() {
    return P.call("cloud_history", { before: null, limit: 40 }).then(function (answer) {
      answer = answer && typeof answer === "object" ? answer : {};
      var items = Array.isArray(answer.items) ? answer.items.filter(function (i) { return i && typeof i === "object"; }) : [];
      var days = typeof answer.retention_days === "number" ? answer.retention_days : cloud.status && cloud.status.retention;
      P.setText(
        "cloud-history-line",
        "服务器保留 " + (days === 0 ? "永久" : str(days) + " 天") + " · " + str(typeof answer.total === "number" ? answer.total : items.length) + " 条"
      );
      var box = $("cloud-history");
      if (!items.length) {
        box.replaceChildren(el("div", "empty", "没有记录"));
      } else {
        box.replaceChildren.apply(
          box,
          items.map(function (it) {
            var row = el("div", "row cloud-item");
            var text = el("div", "row-text");
            var title = el("div", "row-title");
            title.appendChild(el("span", null, str(it.app) || str(it.package) || "邮件"));
            if (it.code !== undefined && it.code !== null && it.code !== "") title.appendChild(el("span", "tag accent", "验证码 " + str(it.code)));
            text.appendChild(title);
            text.appendChild(
              el("div", "row-sub", str(it.summary) + " · " + (it.kind === "mail" ? "邮件" : str(it.category)) + " · " + R.monthDayTime(it.ts))
            );
            row.appendChild(text);
            return row;
          })
        );
      }
      $("cloud-history-clear").hidden = !items.length;
      box.hidden = false;
      cloud.historyOpen = true;
    });
  }

  function closeCloudHistory() {
    $("cloud-history").hidden = true;
    $("cloud-history-clear").hidden = true;
    cloud.historyOpen = false;
    P.setText("cloud-history-line", "查看服务器上保存的通知记录");
  }

  function copyDiagnostics() {
    P.call("diagnostics_text")
      .then(function (text) {
        text = str(text);
        var write = navigator.clipboard && navigator.clipboard.writeText ? navigator.clipboard.writeText(text) : Promise.reject("no clipboard");
        return write.then(
          function () {
            P.toast("诊断日志已复制");
          },
          function () {
            window.prompt("复制下面的诊断日志：", text);
          }
        );
      })
      .catch(ignore);
  }

  function mailTest() {
    var user = $("mail-user").value.trim();
    var pass = $("mail-pass").value;
    if (!user || !pass) {
      P.toast("请输入邮箱和授权码", "error");
      return;
    }
    P.setText("mail-status", "连接中…");
    P.invoke("cloud_mail_test", { user: user, pass: pass }).then(
      function () {
        P.setText("mail-status", "已保存，IMAP 连接正常");
        $("mail-pass").value = "";
        P.toast("邮箱已保存");
      },
      function (error) {
        P.setText("mail-status", str(error));
      }
    );
  }

  // ------------------------------------------------------------ audio

  var audio = {
    snapshot: null,
    running: false,
    again: false,
    chain: Promise.resolve(),
    pending: 0,
    locks: new Set(),
    dirty: false,
    timers: new Map(),
  };

  // Takes a snapshot by the revision rule; draws it unless a control is held.
  function takeAudio(snapshot) {
    if (!R.takesSnapshot(audio.snapshot, snapshot)) return false;
    audio.snapshot = snapshot;
    if (audio.locks.size) audio.dirty = true;
    else drawAudio();
    return true;
  }

  function lock(key) {
    audio.locks.add(key);
  }

  function unlock(key) {
    if (!audio.locks.delete(key)) return;
    if (!audio.locks.size && audio.dirty) {
      audio.dirty = false;
      drawAudio();
    }
  }

  function unlockWhere(prefix) {
    Array.from(audio.locks).forEach(function (k) {
      if (k.indexOf(prefix) === 0) unlock(k);
    });
  }

  function refreshAudio() {
    if (audio.running) {
      audio.again = true;
      return;
    }
    audio.running = true;
    audioPass();
  }

  function audioPass() {
    P.invoke("audio_status")
      .then(takeAudio, function (error) {
        P.toast(R.audioErrorText(error), "error");
        if (!audio.snapshot) {
          audio.snapshot = { supported: false, error: str(error), revision: -1 };
          drawAudio();
        }
      })
      .then(function () {
        if (audio.again) {
          audio.again = false;
          audioPass();
        } else {
          audio.running = false;
        }
      });
  }

  // Requests run one after another; each answer is a snapshot.
  function audioRequest(request, key) {
    audio.pending++;
    lock("pending:" + key);
    drawAudioHint();
    audio.chain = audio.chain.then(function () {
      return P.invoke("audio_set", { request: request }).then(takeAudio, function (error) {
        P.toast(R.audioErrorText(error), "error");
      }).then(function () {
        audio.pending--;
        unlock("pending:" + key);
        drawAudioHint();
      });
    });
  }

  function drawAudioHint() {
    var hint = document.querySelector("#audio-body .audio-hint");
    if (hint) hint.textContent = audio.pending > 0 ? "正在应用音频设置…" : "在线设备和设置已同步";
  }

  function holdWithPointer(node, key) {
    node.addEventListener("pointerdown", function () {
      lock("pointer:" + key);
    });
  }

  function defaultChoice(s, kind, label) {
    var wrap = el("label", "audio-choice");
    wrap.appendChild(el("span", null, label));
    var select = el("select", { "data-audio-default": kind });
    select.appendChild(el("option", { value: "" }, "未设置"));
    R.audioDevices(s, kind).forEach(function (d) {
      select.appendChild(el("option", { value: str(d.id) }, typeof d.name === "string" && d.name ? d.name : str(d.id)));
    });
    select.value = R.audioDefault(s, kind);
    select.disabled = !(s.capabilities && s.capabilities.setDefault === true);
    var key = "default:" + kind;
    select.addEventListener("focus", function () {
      lock("focus:" + key);
    });
    select.addEventListener("blur", function () {
      unlock("focus:" + key);
    });
    holdWithPointer(select, key);
    select.addEventListener("change", function () {
      if (!select.value) return;
      audioRequest({ op: "setDefault", deviceId: select.value, role: "all" }, key);
    });
    wrap.appendChild(select);
    return wrap;
  }

  function deviceRow(d) {
    var row = el("div", "row audio-device");
    row.dataset.id = str(d.id);
    var text = el("div", "row-text");
    var title = el("div", "row-title");
    title.appendChild(el("span", null, typeof d.name === "string" && d.name ? d.name : str(d.id)));
    if (d.isVirtual === true) title.appendChild(el("span", "tag", "虚拟"));
    text.appendChild(title);
    text.appendChild(el("div", "row-sub", R.audioLine(d)));
    row.appendChild(text);

    var active = d.state === "active";
    var box = el("div", "volume");
    var volume = typeof d.volumePercent === "number" ? Math.round(d.volumePercent) : 0;
    var slider = el("input", { type: "range", min: "0", max: "100", step: "1" });
    slider.value = String(volume);
    slider.disabled = !(active && d.volumeSupported === true);
    var shown = el("span", "audio-volume", d.muted === true ? "静音" : volume + "%");
    var key = "volume:" + str(d.id);
    holdWithPointer(slider, key);
    slider.addEventListener("keydown", function () {
      lock("key:" + key);
    });
    slider.addEventListener("keyup", function () {
      unlock("key:" + key);
    });
    slider.addEventListener("input", function () {
      shown.textContent = slider.value + "%";
      lock("wait:" + key);
      clearTimeout(audio.timers.get(key));
      audio.timers.set(
        key,
        setTimeout(function () {
          audio.timers.delete(key);
          audioRequest({ op: "setVolume", deviceId: d.id, volumePercent: Number(slider.value) }, key);
          unlock("wait:" + key);
        }, VOLUME_AFTER)
      );
    });
    box.appendChild(slider);
    box.appendChild(shown);
    var mute = el("button", { class: "btn", type: "button" }, d.muted === true ? "取消静音" : "静音");
    mute.disabled = !(active && d.muteSupported === true);
    holdWithPointer(mute, "mute:" + str(d.id));
    mute.addEventListener("click", function () {
      audioRequest({ op: "setMute", deviceId: d.id, muted: d.muted !== true }, "mute:" + str(d.id));
    });
    box.appendChild(mute);
    row.appendChild(box);
    return row;
  }

  function drawAudio() {
    var body = $("audio-body");
    var s = audio.snapshot;
    if (!s) {
      body.replaceChildren(el("div", "empty", "正在读取 Windows 音频设备…"));
      return;
    }
    if (s.supported === false) {
      body.replaceChildren(el("div", "empty", R.audioErrorText(s.error)));
      return;
    }
    var parts = [];
    var choices = el("div", "audio-choices");
    choices.appendChild(defaultChoice(s, "output", "默认输出"));
    choices.appendChild(defaultChoice(s, "input", "默认输入"));
    parts.push(choices);
    [["output", "输出设备", "没有在线的输出设备"], ["input", "输入设备", "没有在线的输入设备"]].forEach(function (group) {
      parts.push(el("div", "audio-list-title", group[1]));
      var devices = R.audioDevices(s, group[0]);
      var list = el("div", "rows");
      list.dataset.audioKind = group[0];
      if (!devices.length) list.appendChild(el("div", "empty", group[2]));
      devices.forEach(function (d) {
        list.appendChild(deviceRow(d));
      });
      parts.push(list);
    });
    parts.push(el("div", "audio-hint", audio.pending > 0 ? "正在应用音频设置…" : "在线设备和设置已同步"));
    body.replaceChildren.apply(body, parts);
  }

  // ------------------------------------------------------------ wiring

  function wire() {
    $("snippet-new").addEventListener("click", function () {
      openEditor(null);
    });
    $("snippet-save").addEventListener("click", saveSnippet);
    $("snippet-delete").addEventListener("click", deleteSnippet);
    $("snippet-cancel").addEventListener("click", closeEditor);
    $("sheet-snippet").addEventListener("click", function (e) {
      if (e.target === e.currentTarget) closeEditor();
    });
    $("history-more").addEventListener("click", function () {
      history.all = !history.all;
      drawHistory(false);
    });
    $("history-clear").addEventListener("click", function () {
      P.call("clip_history_clear")
        .then(readHistory)
        .catch(ignore);
    });

    $("ai-provider").addEventListener("change", function () {
      $("ai-base").value = "";
      $("ai-model").value = "";
      applyProvider($("ai-provider").value);
      drawAi();
    });
    $("ai-save").addEventListener("click", function () {
      var key = $("ai-key").value.trim();
      saveAi(key ? key : null);
    });
    $("ai-clear-key").addEventListener("click", function () {
      saveAi("");
    });
    var actions = document.querySelectorAll("[data-ai]");
    for (var i = 0; i < actions.length; i++) {
      actions[i].addEventListener("click", function (e) {
        runAi(e.currentTarget.dataset.ai);
      });
    }
    $("ai-result-hide").addEventListener("click", function () {
      $("ai-result").hidden = true;
    });

    $("cloud-enabled").addEventListener("change", function (e) {
      var on = e.target.checked;
      P.call("cloud_set_enabled", { enabled: on })
        .then(function (s) {
          takeCloudStatus(s);
          P.toast(on ? "云端中继已开启" : "云端中继已关闭");
        })
        .catch(ignore);
    });
    $("cloud-bind").addEventListener("click", function () {
      var row = $("cloud-code-row");
      row.hidden = !row.hidden;
      if (!row.hidden) $("cloud-code").focus();
    });
    $("cloud-code-ok").addEventListener("click", function () {
      var code = R.bindingCode($("cloud-code").value);
      if (!code) {
        P.toast("请输入 6 位数字", "error");
        return;
      }
      P.call("cloud_enroll", { code: code, name: null })
        .then(function (answer) {
          $("cloud-code").value = "";
          $("cloud-code-row").hidden = true;
          var device = answer && typeof answer === "object" && answer.device !== undefined ? answer.device : answer;
          P.toast("绑定成功：" + str(device));
          refreshCloud(false);
        })
        .catch(ignore);
    });
    $("cloud-notifications").addEventListener("change", function (e) {
      P.invoke("cloud_update_prefs", prefs({ notifications: e.target.checked })).then(takeCloudStatus, ignore);
    });
    $("cloud-mail").addEventListener("change", function (e) {
      P.call("cloud_update_prefs", prefs({ mail: e.target.checked }))
        .then(takeCloudStatus, function () {
          refreshCloud(false);
        });
    });
    $("cloud-key-open").addEventListener("click", function () {
      var row = $("cloud-key-row");
      row.hidden = !row.hidden;
      if (!row.hidden) $("cloud-key").focus();
    });
    $("cloud-key-save").addEventListener("click", function () {
      P.call("cloud_update_prefs", prefs({ deepseekKey: $("cloud-key").value.trim() }))
        .then(function () {
          $("cloud-key").value = "";
          $("cloud-key-row").hidden = true;
          refreshCloud(true);
          P.toast("AI Key 已更新");
        })
        .catch(ignore);
    });
    var days = $("cloud-retention").querySelectorAll("button");
    for (var d = 0; d < days.length; d++) {
      days[d].addEventListener("click", function (e) {
        P.invoke("cloud_update_prefs", prefs({ retention: Number(e.currentTarget.dataset.days) })).then(takeCloudStatus, ignore);
      });
    }
    $("cloud-history-open").addEventListener("click", function () {
      if (cloud.historyOpen) closeCloudHistory();
      else openCloudHistory().catch(ignore);
    });
    $("cloud-history-clear").addEventListener("click", function () {
      if (!window.confirm("清空服务器上的通知历史？")) return;
      P.call("cloud_history_clear")
        .then(function () {
          P.toast("已清空");
          closeCloudHistory();
          return openCloudHistory();
        })
        .catch(ignore);
    });
    $("copy-diagnostics").addEventListener("click", copyDiagnostics);
    $("mail-test").addEventListener("click", mailTest);

    $("audio-refresh").addEventListener("click", refreshAudio);
    // A press ends anywhere; losing the window lets go of every hold.
    document.addEventListener("pointerup", function () {
      unlockWhere("pointer:");
    });
    document.addEventListener("pointercancel", function () {
      unlockWhere("pointer:");
    });
    window.addEventListener("blur", function () {
      unlockWhere("pointer:");
      unlockWhere("key:");
      unlockWhere("focus:");
    });

    z.listen("snippetsChanged", function () {
      readSnippets();
    });
    z.listen("clipHistory", function () {
      readHistory();
    });
    z.listen("audioState", function (e) {
      if (takeAudio(e.payload) && audio.running) audio.again = true;
    });
    z.listen("cloud", function (e) {
      var p = e.payload;
      if (p && typeof p === "object" && (p.connected !== undefined || p.push !== undefined)) refreshCloud(false);
    });
    z.listen("cloud-clip", function () {
      P.toast("验证码已复制到剪贴板");
    });
  }

  function start() {
    var audioBody = $("audio-body");
    audioBody.replaceChildren(el("div", "empty", "点击「刷新」读取 Windows 音频设备"));
    applyProvider("deepseek");
    drawAi();
    readSnippets();
    readHistory();
    readAi();
    refreshCloud(true);
  }

  P.history = function () {
    return history.list;
  };
  P.onStart(wire);
  P.onStart(start);
  P.onFocus(function () {
    readSnippets();
    readHistory();
  });
})();
