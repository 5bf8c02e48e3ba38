// The management centre: the frame (title bar, sidebar, header, toasts,
// theme), the state and its rendering, the pages Home, Devices, Notifications,
// Files and Settings, the phone panel, the update flow and dropped files.
// sheets.js and features.js add the sheets and the remaining pages through
// window.ZeltoPage. Every text from the program, a peer or the user goes in
// as textContent or an attribute.
(function () {
  "use strict";

  var z = window.zelto;
  var R = window.ZeltoRules;

  function $(id) {
    return document.getElementById(id);
  }

  var PAGES = {
    home: ["Home", "Workspace", "设备、同步和最近活动，一眼看清。"],
    devices: ["设备", "Devices", "每台设备的连接状态、发送入口和配对管理。"],
    notifications: ["通知", "Messages", "短信、验证码和 App 通知，只在需要时出现。"],
    files: ["文件", "Transfers", "接收、发送、排队和投屏集中在一处。"],
    clipboard: ["剪贴板", "Clipboard", "文字和图片的同步范围与最近历史。"],
    ai: ["AI", "Assistant", "按需总结、翻译、改写和提问，结果只复制。"],
    cloud: ["云端", "Relay", "离开同一网络后，由密文中继保持通知畅通。"],
    settings: ["设置", "System", "电脑、音频、启动方式和高级维护。"],
  };
  var PAGE_KEY = "zelto.page";
  var TRANSFERS_KEPT = 20;
  var PHONE_STATUS_EVERY = 30000;
  var RING_RESET_AFTER = 60000;

  var S = {
    state: null,
    transfers: [],
    directions: new Map(), // transfer id -> incoming, as far as seen
    page: "home",
    newer: null,
    updating: false,
    chosenPhone: null,
    phoneTarget: null,
    phoneStatus: null,
    phoneUnsupported: false,
    phoneReads: 0,
    ringing: false,
    ringTimer: null,
    dragging: false,
  };

  var hooks = { render: [], focus: [], start: [] };

  // ------------------------------------------------------------ helpers

  // el("div", "class names", "text") or el("div", {class, text, title, ...}).
  function el(tag, props, text) {
    var node = document.createElement(tag);
    if (typeof props === "string") {
      node.className = props;
    } else if (props) {
      for (var k in props) {
        if (!Object.prototype.hasOwnProperty.call(props, k)) continue;
        var v = props[k];
        if (v === undefined || v === null) continue;
        if (k === "class") node.className = v;
        else if (k === "text") node.textContent = String(v);
        else if (k === "disabled" || k === "hidden" || k === "checked") node[k] = !!v;
        else node.setAttribute(k, String(v));
      }
    }
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function setText(id, text) {
    var node = $(id);
    if (node) node.textContent = text === undefined || text === null ? "" : String(text);
  }

  function show(id, on) {
    var node = typeof id === "string" ? $(id) : id;
    if (node) node.hidden = !on;
  }

  function str(v) {
    return v === undefined || v === null ? "" : String(v);
  }

  // A new toast replaces the one shown.
  var toastTimer = null;
  function toast(text, kind) {
    var box = $("toasts");
    var node = el("div", kind === "error" ? "toast error" : "toast", str(text));
    box.replaceChildren(node);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      if (node.parentNode) node.remove();
    }, kind === "error" ? 5000 : 2600);
  }

  function invoke(cmd, args) {
    return z.invoke(cmd, args || {});
  }

  // Every command goes through here: its result, or an error toast and the
  // failure passed on.
  function call(cmd, args) {
    return invoke(cmd, args).catch(function (error) {
      toast(str(error), "error");
      throw error;
    });
  }

  function ignore() {}

  function settings() {
    var s = S.state && S.state.settings;
    return s && typeof s === "object" ? s : {};
  }

  // ------------------------------------------------------------ navigation

  function storedPage() {
    try {
      return localStorage.getItem(PAGE_KEY);
    } catch (e) {
      return null;
    }
  }

  function selectPage(name, store) {
    if (!Object.prototype.hasOwnProperty.call(PAGES, name)) name = "home";
    S.page = name;
    if (store) {
      try {
        localStorage.setItem(PAGE_KEY, name);
      } catch (e) {
        // storage refused: the page still changes
      }
    }
    var sections = document.querySelectorAll("[data-section]");
    for (var i = 0; i < sections.length; i++) sections[i].hidden = sections[i].dataset.section !== name;
    var items = document.querySelectorAll(".nav-item");
    for (var j = 0; j < items.length; j++) {
      if (items[j].dataset.page === name) items[j].setAttribute("aria-current", "page");
      else items[j].removeAttribute("aria-current");
    }
    var row = PAGES[name];
    setText("crumb", row[0]);
    setText("page-title", row[0]);
    setText("page-eyebrow", row[1]);
    setText("page-desc", row[2]);
    $("workspace").scrollTop = 0;
  }

  // ------------------------------------------------------------ state

  function getState() {
    return call("get_state").then(function (state) {
      takeState(state);
    });
  }

  function takeState(state) {
    if (!state || typeof state !== "object") return;
    S.state = state;
    S.transfers = Array.isArray(state.transfers) ? state.transfers.slice(0, TRANSFERS_KEPT) : [];
    render();
  }

  function applyTheme(value) {
    document.documentElement.setAttribute("data-theme", R.theme(value));
  }

  function render() {
    var st = S.state || {};
    var g = R.groups(st);
    var set = settings();

    // 1. Sidebar, badges and the Home metrics.
    setText("me-name", typeof st.name === "string" && st.name ? st.name : "这台电脑");
    $("me-dot").className = "dot" + (g.online.length ? " on" : "");
    setText("me-line", g.online.length ? g.online.length + " 台在线" : "等待设备");
    setText("badge-devices", g.online.length);
    $("send-files").disabled = g.sync.length === 0;
    setText("m-online", g.online.length);
    setText("m-paired", g.peers.length + " 台已配对");
    setText("m-transfers", S.transfers.length);
    setText("m-sync", st.paused === true ? "暂停" : "开启");
    var ips = Array.isArray(st.ips) ? st.ips.filter(function (x) { return typeof x === "string"; }) : [];
    setText("m-net", ips.length ? "LAN 就绪" : "未联网");
    setText("m-port", "TCP " + (typeof st.port === "number" ? st.port : 53317));
    renderBadges();

    // 2. Theme and the sync switch.
    applyTheme(set.theme);
    show("sync-switch", g.peers.length > 0);
    $("sync-on").checked = st.paused !== true;
    setText("sync-label", st.paused === true ? "同步已暂停" : "同步已开启");

    // 4. The Home status block.
    var hs = R.homeStatus(st);
    $("home-dot").className = "dot big " + hs.dot;
    setText("home-label", hs.label);
    setText("home-title", hs.title);
    setText("home-sub", hs.subtitle);
    $("home-files").disabled = g.appOnly;

    // 5. Phone panel, devices, transfers, switches and texts.
    renderPhonePanel(g);
    renderDevices(g);
    renderTransfers();
    renderSwitches(set);
    $("autostart").checked = st.autostart === true;
    $("sendto").checked = st.sendto === true;
    setText("download-dir", st.downloadDir);
    renderVersion();
    setText("adb-line", typeof st.adb === "string" ? "adb：" + st.adb : "未找到 adb");
    setText("scrcpy-line", typeof st.scrcpy === "string" ? "scrcpy：" + st.scrcpy : "未找到 scrcpy");
    setText("hotkey-hint", set.hotkey ? "当前 " + set.hotkey + " · 按一次显示，再按一次收进托盘" : "未设置 · 按一次显示，再按一次收进托盘");
    setText(
      "quick-hotkey-hint",
      set.quick_hotkey ? "当前 " + set.quick_hotkey + " · 搜索、复制并粘贴最近记录" : "未设置 · 无法从其他应用快速呼出"
    );
    markChoice("mirror-quality", "quality", R.mirrorPreset(set.mirror_quality));
    markChoice("theme-choice", "themeChoice", R.theme(set.theme));

    for (var i = 0; i < hooks.render.length; i++) hooks.render[i](st, g);
  }

  function renderBadges() {
    var files = $("badge-files");
    files.textContent = String(S.transfers.length);
    files.hidden = S.transfers.length === 0;
  }

  function markChoice(groupId, key, value) {
    var buttons = $(groupId).querySelectorAll("button");
    for (var i = 0; i < buttons.length; i++) {
      var on = buttons[i].dataset[key] === value;
      buttons[i].classList.toggle("on", on);
      buttons[i].setAttribute("aria-pressed", on ? "true" : "false");
    }
  }

  function renderSwitches(set) {
    var boxes = document.querySelectorAll("input[data-setting]");
    for (var i = 0; i < boxes.length; i++) boxes[i].checked = set[boxes[i].dataset.setting] === true;
    var rows = document.querySelectorAll("[data-when-notifications]");
    for (var j = 0; j < rows.length; j++) rows[j].hidden = set.phone_notifications !== true;
  }

  // ------------------------------------------------------------ devices

  function renderDevices(g) {
    var list = $("device-list");
    if (!g.peers.length) {
      list.replaceChildren(el("div", "empty", "没有设备"));
      return;
    }
    var choosable = g.phones.length > 1;
    var target = phoneTarget(g);
    var rows = g.peers.map(function (p) {
      var isPhone = p.connected === true && !p.app && p.platform !== "windows";
      var row = el("div", "row device" + (choosable && isPhone ? " choosable" : "") + (choosable && target && target.id === p.id ? " chosen" : ""));
      row.dataset.id = str(p.id);
      var text = el("div", "row-text");
      var title = el("div", "row-title");
      title.appendChild(el("span", "device-name", str(p.name)));
      if (typeof p.alias === "string" && p.alias) title.appendChild(el("span", "tag", str(p.model)));
      if (p.app === "quillfen") title.appendChild(el("span", "tag accent", "Quillfen"));
      text.appendChild(title);
      var line = el("div", "row-sub status");
      line.appendChild(el("span", "dot" + (p.connected === true ? " on" : "")));
      line.appendChild(el("span", "device-status", R.peerStatus(p)));
      text.appendChild(line);
      row.appendChild(text);

      var actions = el("div", "row-actions");
      if (p.connected === true) {
        var send = el("button", { class: "btn", type: "button", disabled: !!p.app }, "发送文件");
        send.addEventListener("click", function () {
          call("pick_and_send", { peer: p.id }).catch(ignore);
        });
        actions.appendChild(send);
      }
      if (isPhone) {
        var stop = el("button", { class: "btn", type: "button" }, "停止手机服务");
        stop.addEventListener("click", function () {
          if (!window.confirm("停止「" + str(p.name) + "」上的 Zelto 服务？之后需要在手机上或用数据线重新启动。")) return;
          call("stop_phone_service", { id: p.id }).catch(ignore);
        });
        actions.appendChild(stop);
      }
      var alias = el("button", { class: "btn", type: "button" }, "备注");
      alias.addEventListener("click", function () {
        P.openAlias(p);
      });
      actions.appendChild(alias);
      var unpair = el("button", { class: "btn danger-text", type: "button" }, "取消配对");
      unpair.addEventListener("click", function () {
        if (!window.confirm("取消与「" + str(p.name) + "」的配对？之后需要重新扫码。")) return;
        call("unpair", { id: p.id })
          .then(getState)
          .catch(ignore);
      });
      actions.appendChild(unpair);
      row.appendChild(actions);

      if (choosable && isPhone) {
        row.addEventListener("click", function (e) {
          if (e.target.closest("button")) return;
          S.chosenPhone = p.id;
          render();
        });
      }
      return row;
    });
    list.replaceChildren.apply(list, rows);
  }

  // ------------------------------------------------------------ phone panel

  function phoneTarget(g) {
    for (var i = 0; i < g.phones.length; i++) if (g.phones[i].id === S.chosenPhone) return g.phones[i];
    return g.phones[0] || null;
  }

  function renderPhonePanel(g) {
    var target = phoneTarget(g);
    show("phone-panel", !!target || g.appOnly);
    var id = target ? target.id : null;
    if (id !== S.phoneTarget) {
      S.phoneTarget = id;
      S.phoneStatus = null;
      S.phoneUnsupported = false;
      setRinging(false);
      if (id) readPhoneStatus();
    }
    drawPhone(g, target);
  }

  function drawPhone(g, target) {
    var note = "";
    if (!target && g.appOnly) note = "手机上安装并启动 Zelto App 后，可以在这里查看电量、找手机、控制播放和锁屏";
    else if (target && S.phoneUnsupported) note = "更新手机 App 后可在这里查看电量、控制手机";
    setText("phone-note", note);
    show("phone-note", !!note);
    setText("phone-name", target ? target.name : "手机");
    var enabled = !!target && !S.phoneUnsupported;
    var buttons = $("phone-controls").querySelectorAll("button");
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = !enabled;
    setText("phone-ring", S.ringing ? "停止响铃" : "找手机");

    var s = S.phoneStatus;
    show("phone-battery-box", !!s && typeof s.battery === "number");
    if (s && typeof s.battery === "number") {
      var pct = Math.max(0, Math.min(100, s.battery));
      var fill = $("phone-battery");
      fill.style.width = pct + "%";
      fill.className = "battery-fill" + (s.charging === true || s.full === true ? " charging" : "") + (pct <= 15 ? " low" : "");
      setText("phone-battery-text", Math.round(s.battery) + "%" + (s.full === true ? " · 已充满" : s.charging === true ? " · 充电中" : ""));
    }
    var storage = "";
    if (s && typeof s.storageFree === "number" && typeof s.storageTotal === "number") {
      storage = "存储可用 " + R.formatSize(s.storageFree) + " / " + R.formatSize(s.storageTotal);
    }
    setText("phone-storage", storage);
    show("phone-storage", !!storage);
    var model = "";
    if (s && (typeof s.model === "string" || s.android !== undefined)) model = str(s.model) + " · Android " + str(s.android);
    setText("phone-model", model);
  }

  // Invoked directly: an error that names an update marks an older phone
  // app; any other leaves the status as it was.
  function readPhoneStatus() {
    var id = S.phoneTarget;
    if (!id) return;
    var n = ++S.phoneReads;
    invoke("phone_fs", { peer: id, op: "status", args: {} }).then(
      function (status) {
        if (n !== S.phoneReads || id !== S.phoneTarget) return;
        S.phoneStatus = status && typeof status === "object" ? status : null;
        S.phoneUnsupported = false;
        drawPhone(R.groups(S.state), currentTarget());
      },
      function (error) {
        if (n !== S.phoneReads || id !== S.phoneTarget) return;
        if (str(error).indexOf("更新") >= 0) {
          S.phoneUnsupported = true;
          drawPhone(R.groups(S.state), currentTarget());
        }
      }
    );
  }

  function currentTarget() {
    return phoneTarget(R.groups(S.state));
  }

  function setRinging(on) {
    S.ringing = on;
    clearTimeout(S.ringTimer);
    S.ringTimer = null;
    setText("phone-ring", on ? "停止响铃" : "找手机");
  }

  function phoneFs(op, args) {
    var target = currentTarget();
    if (!target) return Promise.reject("no phone");
    return call("phone_fs", { peer: target.id, op: op, args: args });
  }

  function onPhoneControl(button) {
    var kind = button.dataset.phone;
    if (kind === "ring") {
      var stop = S.ringing;
      phoneFs("ring", { stop: stop })
        .then(function () {
          if (stop) {
            setRinging(false);
            return;
          }
          setRinging(true);
          toast("手机正在响铃，找到后可在手机上按音量键或在这里停止");
          S.ringTimer = setTimeout(function () {
            setRinging(false);
          }, RING_RESET_AFTER);
        })
        .catch(ignore);
    } else if (kind === "media") {
      var action = button.dataset.action;
      phoneFs("media", { action: action })
        .then(function (answer) {
          if (answer && typeof answer === "object" && answer.volume !== undefined && answer.volume !== null) {
            toast("手机媒体音量 " + str(answer.volume) + "/" + str(answer.max));
          } else if (action === "lock") {
            toast("已锁定手机");
          }
        })
        .catch(ignore);
    } else if (kind === "link") {
      P.openLink(R.linkFromHistory(P.history()));
    } else if (kind === "mirror") {
      var target = currentTarget();
      if (!target) return;
      call("mirror", { peer: target.id, preset: null })
        .then(function (ip) {
          toast("已在电脑上打开投屏（" + str(ip) + "）");
        })
        .catch(ignore);
    }
  }

  // ------------------------------------------------------------ transfers

  function isIncoming(entry) {
    if (typeof entry.incoming === "boolean") return entry.incoming;
    return S.directions.get(entry.id) === true;
  }

  function learnDirections(list) {
    for (var i = 0; i < list.length; i++) {
      var t = list[i];
      if (t && typeof t.id === "string" && typeof t.incoming === "boolean") S.directions.set(t.id, t.incoming);
    }
  }

  function renderTransfers() {
    learnDirections(S.transfers);
    show("transfers-card", S.transfers.length > 0);
    var rows = [];
    for (var i = 0; i < S.transfers.length; i++) {
      var t = S.transfers[i];
      if (!t || typeof t !== "object") continue;
      var incoming = isIncoming(t);
      var line = R.transferLine(t, incoming);
      if (!line) continue;
      var row = el("div", "row transfer" + (line.clickable ? " clickable" : "") + (t.type === "fileFailed" ? " failed" : ""));
      row.dataset.id = str(t.id);
      var text = el("div", "row-text");
      text.appendChild(el("div", "row-title", str(t.name)));
      text.appendChild(el("div", "row-sub transfer-line", line.line));
      if (line.percent !== null) {
        var bar = el("div", "progress");
        var fill = el("div", "progress-fill");
        fill.style.width = line.percent + "%";
        bar.appendChild(fill);
        text.appendChild(bar);
      }
      row.appendChild(text);
      if (line.clickable) {
        row.addEventListener("click", function () {
          call("open_downloads").catch(ignore);
        });
      }
      rows.push(row);
    }
    var list = $("transfer-list");
    list.replaceChildren.apply(list, rows);
    setText("m-transfers", S.transfers.length);
    renderBadges();
  }

  function onFileEvent(v) {
    if (typeof v.id !== "string") return;
    if (typeof v.incoming === "boolean") S.directions.set(v.id, v.incoming);
    S.transfers = S.transfers.filter(function (t) {
      return !(t && t.id === v.id);
    });
    S.transfers.unshift(v);
    if (S.transfers.length > TRANSFERS_KEPT) S.transfers.length = TRANSFERS_KEPT;
    renderTransfers();
    if (v.type === "fileDone" && v.incoming === true) toast("收到文件：" + str(v.name));
    if (v.type === "fileFailed") toast(str(v.name) + "：" + str(v.reason), "error");
  }

  function onEngine(e) {
    var v = e.payload;
    if (!v || typeof v !== "object" || typeof v.type !== "string") return;
    switch (v.type) {
      case "paired":
        P.onPaired(v);
        getState().catch(ignore);
        break;
      case "pairFailed":
        toast(str(v.reason), "error");
        getState().catch(ignore);
        break;
      case "pairRequest":
      case "peerConnected":
      case "peerDisconnected":
        getState().catch(ignore);
        break;
      case "keyMismatch":
        toast("「" + str(v.name) + "」的配对信息不一致，请重新配对", "error");
        getState().catch(ignore);
        break;
      case "fileProgress":
      case "fileDone":
      case "fileFailed":
        onFileEvent(v);
        break;
      default:
        break;
    }
  }

  // ------------------------------------------------------------ update

  function version() {
    return S.state && typeof S.state.version === "string" ? S.state.version : "";
  }

  function renderVersion() {
    var v = version();
    setText("version-line", S.newer ? "v" + v + " · 有新版本 v" + S.newer : v ? "v" + v : "");
    var badge = $("update-badge");
    badge.hidden = !S.newer;
    if (!S.updating) {
      badge.disabled = false;
      badge.textContent = S.newer ? "有新版本 v" + S.newer : "";
      var button = $("update-button");
      button.textContent = S.newer ? "更新到 v" + S.newer : "检查更新";
      button.classList.toggle("primary", !!S.newer);
    }
  }

  function quietCheck() {
    invoke("check_update").then(function (answer) {
      if (answer && answer.newer === true && typeof answer.latest === "string") {
        S.newer = answer.latest;
        render();
      }
    }, ignore);
  }

  function updateButton() {
    if (S.updating) return;
    if (S.newer) {
      install();
      return;
    }
    var button = $("update-button");
    button.textContent = "正在检查…";
    button.disabled = true;
    call("check_update")
      .then(function (answer) {
        button.disabled = false;
        var current = answer && answer.current !== undefined ? str(answer.current) : version();
        if (!answer || answer.newer !== true) {
          renderVersion();
          toast("已是最新版本（v" + current + "）");
          return;
        }
        S.newer = str(answer.latest);
        render();
        if (window.confirm("发现新版本 v" + S.newer + "（当前 v" + current + "）。现在下载并重启 Zelto？")) install();
      })
      .catch(function () {
        button.disabled = false;
        renderVersion();
      });
  }

  function install() {
    var target = S.newer;
    S.updating = true;
    var button = $("update-button");
    var badge = $("update-badge");
    button.textContent = "正在下载…";
    badge.disabled = true;
    badge.textContent = "正在下载…";
    show("update-bar", true);
    $("update-fill").style.width = "0%";
    call("install_update", { version: target })
      .catch(ignore)
      .then(function () {
        S.updating = false;
        show("update-bar", false);
        render();
      });
  }

  function onUpdateProgress(e) {
    if (!S.updating) return;
    var p = e.payload || {};
    var shown = R.updateProgress(p.done, p.total);
    if (shown.percent !== null) $("update-fill").style.width = shown.percent + "%";
    $("update-button").textContent = shown.text;
    $("update-badge").textContent = shown.text;
  }

  // ------------------------------------------------------------ dropped files

  function onDragEnter() {
    S.dragging = true;
    show("drop-overlay", R.groups(S.state).online.length > 0);
  }

  function onDragLeave() {
    S.dragging = false;
    show("drop-overlay", false);
  }

  function onDrop(e) {
    S.dragging = false;
    show("drop-overlay", false);
    var paths = e.payload && e.payload.paths;
    if (!Array.isArray(paths) || !paths.length) return;
    call("send_paths", { peer: null, paths: paths })
      .then(function () {
        toast("正在发送 " + paths.length + " 个文件");
      })
      .catch(ignore);
  }

  // ------------------------------------------------------------ controls

  function bind(id, fn) {
    $(id).addEventListener("click", fn);
  }

  function wire() {
    var nav = document.querySelectorAll(".nav-item");
    for (var i = 0; i < nav.length; i++) {
      nav[i].addEventListener("click", function (e) {
        selectPage(e.currentTarget.dataset.page, true);
      });
    }
    bind("home-files", function () {
      selectPage("files", true);
    });
    bind("send-files", function () {
      call("pick_and_send", { peer: null }).catch(ignore);
    });
    bind("add-device", function () {
      P.openAddDevice();
    });
    $("sync-on").addEventListener("change", function (e) {
      var on = e.target.checked;
      setText("sync-label", on ? "同步已开启" : "同步已暂停");
      call("set_paused", { paused: !on, minutes: null }).catch(ignore);
    });

    // Every switch that names a setting.
    var boxes = document.querySelectorAll("input[data-setting]");
    for (var j = 0; j < boxes.length; j++) {
      boxes[j].addEventListener("change", function (e) {
        var patch = {};
        patch[e.target.dataset.setting] = e.target.checked;
        call("set_settings", { patch: patch }).catch(ignore);
      });
    }
    $("autostart").addEventListener("change", function (e) {
      call("set_autostart", { on: e.target.checked }).catch(function () {
        getState().catch(ignore);
      });
    });
    $("sendto").addEventListener("change", function (e) {
      var on = e.target.checked;
      call("set_sendto", { on: on }).then(
        function () {
          if (on) toast("已添加：在文件上右键 → 发送到 → Zelto 手机");
        },
        function () {
          getState().catch(ignore);
        }
      );
    });
    var themes = $("theme-choice").querySelectorAll("button");
    for (var k = 0; k < themes.length; k++) {
      themes[k].addEventListener("click", function (e) {
        var value = e.currentTarget.dataset.themeChoice;
        applyTheme(value);
        markChoice("theme-choice", "themeChoice", value);
        call("set_settings", { patch: { theme: value } }).catch(ignore);
      });
    }
    var qualities = $("mirror-quality").querySelectorAll("button");
    for (var q = 0; q < qualities.length; q++) {
      qualities[q].addEventListener("click", function (e) {
        var value = e.currentTarget.dataset.quality;
        markChoice("mirror-quality", "quality", value);
        call("set_settings", { patch: { mirror_quality: value } }).catch(ignore);
      });
    }

    bind("transfers-clear", function () {
      call("transfers_clear")
        .then(function () {
          S.transfers = S.transfers.filter(function (t) {
            return t && t.type === "fileProgress";
          });
          renderTransfers();
        })
        .catch(ignore);
    });
    bind("pick-download-dir", function () {
      call("pick_download_dir").catch(ignore);
    });
    bind("open-downloads", function () {
      call("open_downloads").catch(ignore);
    });
    bind("open-files", function () {
      call("open_files").catch(ignore);
    });
    bind("pick-scrcpy", function () {
      call("pick_scrcpy").catch(ignore);
    });
    bind("open-app-notifs", function () {
      P.openAppNotifications();
    });
    bind("test-notification", function () {
      call("test_notification")
        .then(function () {
          toast("已发送，右下角应该能看到");
        })
        .catch(ignore);
    });
    bind("hotkey-change", function () {
      P.openHotkey(false);
    });
    bind("quick-hotkey-change", function () {
      P.openHotkey(true);
    });
    bind("adb-start", function (e) {
      var button = e.currentTarget;
      button.disabled = true;
      call("adb_start")
        .then(function (text) {
          toast(str(text));
        })
        .catch(ignore)
        .then(function () {
          button.disabled = false;
        });
    });
    bind("update-button", updateButton);
    bind("update-badge", function () {
      if (!S.newer || S.updating) return;
      if (window.confirm("下载并安装 v" + S.newer + "？完成后 Zelto 会自动重启。")) install();
    });
    bind("open-releases", function () {
      call("open_releases").catch(ignore);
    });

    var controls = $("phone-controls").querySelectorAll("button");
    for (var c = 0; c < controls.length; c++) {
      controls[c].addEventListener("click", function (e) {
        onPhoneControl(e.currentTarget);
      });
    }

    document.addEventListener("contextmenu", function (e) {
      e.preventDefault();
    });
    document.addEventListener("keydown", function (e) {
      if (e.key === "Escape") P.onEscape(e);
    });
    window.addEventListener("focus", function () {
      readPhoneStatus();
      for (var f = 0; f < hooks.focus.length; f++) hooks.focus[f]();
    });
  }

  function listen() {
    z.listen("state", function (e) {
      takeState(e.payload);
    });
    z.listen("engine", onEngine);
    z.listen("toast", function (e) {
      var p = e.payload;
      if (p && typeof p === "object" && p.text !== undefined && p.text !== null && p.text !== "") toast(p.text, p.kind);
    });
    z.listen("updateProgress", onUpdateProgress);
    z.listen("window:drag-enter", onDragEnter);
    z.listen("window:drag-leave", onDragLeave);
    z.listen("window:drop", onDrop);
  }

  function start() {
    selectPage(storedPage(), false);
    wire();
    listen();
    for (var i = 0; i < hooks.start.length; i++) hooks.start[i]();
    getState().catch(ignore);
    setTimeout(quietCheck, 3000);
    setInterval(function () {
      if (document.visibilityState === "visible") readPhoneStatus();
    }, PHONE_STATUS_EVERY);
    document.documentElement.dataset.started = "1";
  }

  // What the other scripts of the page use. The sheets fill in their parts.
  var P = {
    $: $,
    el: el,
    setText: setText,
    show: show,
    str: str,
    toast: toast,
    call: call,
    invoke: invoke,
    ignore: ignore,
    state: function () {
      return S.state;
    },
    settings: settings,
    getState: getState,
    render: render,
    onRender: function (fn) {
      hooks.render.push(fn);
    },
    onFocus: function (fn) {
      hooks.focus.push(fn);
    },
    onStart: function (fn) {
      hooks.start.push(fn);
    },
    history: function () {
      return [];
    },
    phoneTargetId: function () {
      var target = currentTarget();
      return target ? target.id : null;
    },
    openAddDevice: ignore,
    openAlias: ignore,
    openHotkey: ignore,
    openAppNotifications: ignore,
    openLink: ignore,
    onPaired: ignore,
    onEscape: ignore,
  };
  window.ZeltoPage = P;

  document.addEventListener("DOMContentLoaded", start);
})();
