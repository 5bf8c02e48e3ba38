// The management centre's sheets: adding a device (six tabs with live set-up
// progress), a pair request, app notifications, an alias, a hotkey and a link
// for the phone. A click on a sheet's backdrop closes it like its cancel
// button.
(function () {
  "use strict";

  var P = window.ZeltoPage;
  var R = window.ZeltoRules;
  var z = window.zelto;
  var $ = P.$;
  var el = P.el;
  var str = P.str;
  var ignore = P.ignore;

  var APP_QR_EVERY = 240000; // the pairing token lives 300 s
  var WIFI_QR_EVERY = 25 * 60000;
  var CLOSE_AFTER_DONE = 1500;
  var STEPS = { install: "2", lan: "3" };

  function qrSource(svg) {
    var bytes = new TextEncoder().encode(String(svg));
    var binary = "";
    for (var i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return "data:image/svg+xml;base64," + btoa(binary);
  }

  // A QR code as an image: the SVG text is never parsed into the page.
  function showQr(id, svg) {
    var img = $(id);
    if (typeof svg === "string" && svg) {
      img.src = qrSource(svg);
      img.hidden = false;
    } else {
      img.removeAttribute("src");
      img.hidden = true;
    }
  }

  function backdropCloses(id, close) {
    $(id).addEventListener("click", function (e) {
      if (e.target === e.currentTarget) close();
    });
  }

  // ------------------------------------------------------------ add device

  var A = {
    open: false,
    generation: 0,
    tab: null,
    tabSeq: 0,
    timer: null,
    stage: "",
    doneTimer: null,
    installShown: false,
    lanEntries: null,
    lanProblem: null,
  };

  function ipsText() {
    var st = P.state() || {};
    var ips = Array.isArray(st.ips) ? st.ips.filter(function (x) { return typeof x === "string"; }) : [];
    return ips.length ? ips.join(" 或 ") : "（未检测到局域网地址）";
  }

  function renderAddresses() {
    var st = P.state() || {};
    var port = typeof st.port === "number" ? st.port : 53317;
    var ips = ipsText();
    P.setText("ips-app", ips + " · 端口 " + port);
    P.setText("ips-wifi", ips);
  }

  function setStatus(stage, text) {
    A.stage = stage || "";
    var box = $("setup-status");
    P.setText("setup-text", text);
    box.className = "setup-status stage-" + (stage || "none");
    box.hidden = !text;
  }

  function stopTimer() {
    clearInterval(A.timer);
    A.timer = null;
  }

  function openAddDevice() {
    clearTimeout(A.doneTimer);
    A.doneTimer = null;
    A.open = true;
    A.generation++;
    A.tab = null;
    $("sheet-add").hidden = false;
    renderAddresses();
    showTab("app");
  }

  function closeAddDevice() {
    if (!A.open) return;
    A.open = false;
    A.generation++;
    clearTimeout(A.doneTimer);
    A.doneTimer = null;
    $("sheet-add").hidden = true;
    stopTimer();
    setStatus("", "");
    P.invoke("setup_cancel").catch(ignore);
    P.invoke("hotspot_stop").catch(ignore);
    // Discovery does not outlive the sheet.
    P.invoke("lan_discover", { enable: false }).catch(ignore);
    emptyLan();
    A.tab = null;
  }

  function stillOn(tab, seq) {
    return A.open && A.tab === tab && A.tabSeq === seq;
  }

  function showTab(tab) {
    P.invoke("lan_discover", { enable: tab === "lan" }).catch(ignore);
    if (A.tab === "lan" && tab !== "lan") emptyLan();
    A.tab = tab;
    var seq = ++A.tabSeq;
    var step = STEPS[tab] || "1";
    var steps = $("add-stepper").querySelectorAll("li");
    for (var i = 0; i < steps.length; i++) steps[i].classList.toggle("on", steps[i].dataset.step === step);
    var tabs = $("add-tabs").querySelectorAll("button");
    for (var j = 0; j < tabs.length; j++) {
      var on = tabs[j].dataset.tab === tab;
      tabs[j].classList.toggle("on", on);
      tabs[j].setAttribute("aria-selected", on ? "true" : "false");
    }
    var bodies = document.querySelectorAll("[data-tab-body]");
    for (var k = 0; k < bodies.length; k++) bodies[k].hidden = bodies[k].dataset.tabBody !== tab;
    stopTimer();
    setStatus("", "");
    return P.call("setup_cancel")
      .catch(ignore)
      .then(function () {
        if (!stillOn(tab, seq)) return;
        if (tab === "app") showAppTab(seq);
        else if (tab === "wifi") showWifiTab(seq);
        else if (tab === "usb") P.call("setup_usb").catch(ignore);
        else if (tab === "install") showInstallTab();
        else if (tab === "hotspot") showHotspotTab(seq);
      });
  }

  function readPairingQr(seq, first) {
    return P.call("pairing_qr")
      .then(function (answer) {
        if (!stillOn("app", seq)) return;
        showQr("qr-app", answer && answer.svg);
        if (first) setStatus("waiting", "等待手机 App 扫码…");
      })
      .catch(ignore);
  }

  function showAppTab(seq) {
    readPairingQr(seq, true);
    A.timer = setInterval(function () {
      if (stillOn("app", seq)) readPairingQr(seq, false);
    }, APP_QR_EVERY);
  }

  function readWifiQr(seq, first) {
    return P.call("setup_wifi")
      .then(function (answer) {
        if (!stillOn("wifi", seq)) return;
        showQr("qr-wifi", answer && answer.svg);
        if (first) setStatus("waiting", "等待手机扫码…");
      })
      .catch(ignore);
  }

  function showWifiTab(seq) {
    readWifiQr(seq, true);
    A.timer = setInterval(function () {
      // A phone in the middle of pairing is not interrupted.
      if (stillOn("wifi", seq) && A.stage !== "progress") readWifiQr(seq, false);
    }, WIFI_QR_EVERY);
  }

  function showInstallTab() {
    if (A.installShown) return;
    P.call("apk_qr")
      .then(function (answer) {
        A.installShown = true;
        showQr("qr-install", answer && answer.svg);
        var apk = answer && typeof answer.apk === "string" && answer.apk ? answer.apk : "Zelto App";
        P.setText("apk-name-1", apk);
        P.setText("apk-name-2", apk);
      })
      .catch(ignore);
  }

  function showHotspotTab(seq) {
    var generation = A.generation;
    P.call("hotspot_start").then(
      function (answer) {
        // The user closed the sheet while the hotspot came up: take it down.
        if (!A.open || A.generation !== generation) {
          P.invoke("hotspot_stop").catch(ignore);
          return;
        }
        if (!stillOn("hotspot", seq)) return;
        showQr("qr-hotspot", answer && answer.svg);
        P.setText("hotspot-ssid", answer && answer.ssid);
      },
      function () {
        if (stillOn("hotspot", seq)) showTab("wifi");
      }
    );
  }

  function onSetup(e) {
    var p = e.payload || {};
    var stage = str(p.stage);
    setStatus(stage, str(p.text));
    if (stage === "done") closeSoon();
  }

  function closeSoon() {
    clearTimeout(A.doneTimer);
    A.doneTimer = setTimeout(function () {
      A.doneTimer = null;
      closeAddDevice();
    }, CLOSE_AFTER_DONE);
  }

  P.onPaired = function (v) {
    setStatus("done", "已与「" + str(v.name) + "」配对");
    if (A.open) closeSoon();
  };

  // ------------------------------------------------------------ LAN tab

  function emptyLan() {
    A.lanEntries = null;
    A.lanProblem = null;
    $("lan-list").replaceChildren(el("div", "empty", "打开此面板时才会搜索…"));
    $("lan-diag-out").hidden = true;
  }

  function drawLan() {
    var list = $("lan-list");
    var entries = A.lanEntries || [];
    if (!entries.length) {
      // Discovery that cannot listen says why instead of searching forever.
      list.replaceChildren(A.lanProblem ? el("div", "empty lan-problem", A.lanProblem) : el("div", "empty", "正在搜索局域网设备…"));
      return;
    }
    var rows = entries.map(function (entry) {
      var row = el("div", "row lan-entry");
      var text = el("div", "row-text");
      text.appendChild(el("div", "row-title", str(entry.name) || str(entry.id)));
      var where = R.lanEndpoint(entry);
      text.appendChild(el("div", "row-sub", R.lanKind(entry.platform) + (where ? " · " + where : "")));
      row.appendChild(text);
      var button = el("button", { class: "btn", type: "button" }, "配对");
      button.addEventListener("click", function () {
        pairLan(entry, button);
      });
      row.appendChild(button);
      return row;
    });
    list.replaceChildren.apply(list, rows);
  }

  function pairLan(entry, button) {
    var addr = R.lanEndpoint(entry);
    if (!addr) {
      P.toast("这个设备没有可用地址，请手动扫描一次");
      return;
    }
    button.disabled = true;
    button.textContent = "配对中…";
    P.invoke("lan_pair", { addr: addr })
      .then(
        function (answer) {
          var name = answer && typeof answer.name === "string" ? answer.name : str(entry.name) || str(entry.id);
          P.toast("已与 " + name + " 配对，正在建立连接");
          P.getState().catch(ignore);
        },
        function (error) {
          P.toast(str(error));
        }
      )
      .then(function () {
        button.disabled = false;
        button.textContent = "配对";
      });
  }

  function onLan(e) {
    if (!A.open || A.tab !== "lan") return;
    var devices = e.payload && e.payload.devices;
    var problem = e.payload && e.payload.problem;
    A.lanProblem = typeof problem === "string" && problem ? problem : null;
    A.lanEntries = Array.isArray(devices) ? devices.filter(function (d) { return d && typeof d === "object"; }) : [];
    drawLan();
  }

  function onLanScan(e) {
    var hosts = e.payload && e.payload.hosts;
    hosts = Array.isArray(hosts) ? hosts.filter(function (h) { return typeof h === "string"; }) : [];
    if (!hosts.length) P.toast("本网段没有发现设备");
    if (!A.open || A.tab !== "lan") return;
    A.lanEntries = hosts.map(function (h) {
      return { name: "未知设备", platform: "windows", addr: h };
    });
    drawLan();
  }

  function diagnostics() {
    var button = $("lan-diag");
    button.disabled = true;
    button.textContent = "检查中…";
    P.call("lan_diagnostics")
      .then(function (d) {
        d = d && typeof d === "object" ? d : {};
        var out = $("lan-diag-out");
        var lines = [];
        function line(name, value) {
          var row = el("div", "diag-line");
          row.appendChild(el("span", "diag-name", name));
          row.appendChild(el("span", "diag-value", value));
          lines.push(row);
        }
        line("本机引擎探测", d.selfProbe === true ? "正常" : "失败");
        line("监听端口", "TCP " + str(d.listeningPort) + " · 发现 UDP " + str(d.discoveryPort));
        var peers = Array.isArray(d.peers) ? d.peers : [];
        var online = peers
          .filter(function (p) { return p && p.connected === true; })
          .map(function (p) { return str(p.name); });
        line("在线设备", online.length ? online.join("、") : "无");
        var ifaces = Array.isArray(d.interfaces) ? d.interfaces : [];
        line("当前网卡", ifaces.length + " 个");
        ifaces.forEach(function (i) {
          if (!i || typeof i !== "object") return;
          lines.push(el("div", "diag-sub", str(i.name) + " · " + str(i.ip) + "/" + str(i.prefix) + " · 广播 " + str(i.broadcast)));
        });
        (Array.isArray(d.hints) ? d.hints : []).forEach(function (h) {
          lines.push(el("div", "diag-hint", str(h)));
        });
        out.replaceChildren.apply(out, lines);
        out.hidden = false;
      })
      .catch(ignore)
      .then(function () {
        button.disabled = false;
        button.textContent = "连接诊断";
      });
  }

  // ------------------------------------------------------------ pair request

  var shownRequest = null;
  // Answered requests, so that a state sent before the answer arrived does
  // not show one again.
  var answered = new Set();

  function renderPairRequest(st) {
    var list = st && Array.isArray(st.pairRequests) ? st.pairRequests : [];
    if (shownRequest) {
      var still = list.some(function (r) { return r && typeof r === "object" && r.req === shownRequest.req; });
      if (still) return;
      // The request ended without an answer here (the requester left, or it
      // timed out): its prompt goes.
      $("sheet-pair").hidden = true;
      shownRequest = null;
    }
    var first = list.filter(function (r) { return r && typeof r === "object" && !answered.has(r.req); })[0];
    if (!first) return;
    shownRequest = first;
    P.setText("pair-title", "「" + str(first.name) + "」请求配对");
    P.setText("pair-code", first.code);
    $("sheet-pair").hidden = false;
  }

  function answerPair(accept) {
    var request = shownRequest;
    if (!request) return;
    $("sheet-pair").hidden = true;
    shownRequest = null;
    answered.add(request.req);
    P.call("answer_pair", { req: request.req, accept: accept })
      .catch(ignore)
      .then(function () {
        return P.getState();
      })
      .catch(ignore);
  }

  // ------------------------------------------------------------ app notifications

  function openAppNotifications() {
    var list = $("apps-list");
    list.replaceChildren();
    $("sheet-apps").hidden = false;
    P.call("notif_apps")
      .then(function (apps) {
        apps = Array.isArray(apps) ? apps.filter(function (a) { return a && typeof a === "object"; }) : [];
        if (!apps.length) {
          list.replaceChildren(
            el("div", "empty", "还没有收到过手机通知。手机上开启「手机通知同步」后，发来通知的 App 会出现在这里。")
          );
          return;
        }
        var rows = apps.map(function (a) {
          var row = el("label", "row app-row");
          var text = el("div", "row-text");
          text.appendChild(el("div", "row-title", str(a.name)));
          text.appendChild(el("div", "row-sub", str(a.pkg)));
          row.appendChild(text);
          var sw = el("span", "switch");
          var box = el("input", { type: "checkbox" });
          box.checked = a.muted !== true;
          box.addEventListener("change", function () {
            P.call("set_app_muted", { pkg: a.pkg, muted: !box.checked }).catch(ignore);
          });
          sw.appendChild(box);
          sw.appendChild(el("span", "knob"));
          row.appendChild(sw);
          return row;
        });
        list.replaceChildren.apply(list, rows);
      })
      .catch(ignore);
  }

  function closeAppNotifications() {
    $("sheet-apps").hidden = true;
  }

  // ------------------------------------------------------------ alias

  var aliasPeer = null;

  function openAlias(peer) {
    aliasPeer = peer;
    var input = $("alias-input");
    input.value = typeof peer.alias === "string" ? peer.alias : "";
    input.placeholder = str(peer.model);
    P.setText("alias-hint", "型号：" + str(peer.model) + "。留空则显示型号。");
    $("sheet-alias").hidden = false;
    input.focus();
  }

  function closeAlias() {
    $("sheet-alias").hidden = true;
    aliasPeer = null;
  }

  function saveAlias() {
    var peer = aliasPeer;
    if (!peer) return;
    var alias = $("alias-input").value;
    closeAlias();
    P.call("set_alias", { id: peer.id, alias: alias }).catch(ignore);
  }

  // ------------------------------------------------------------ hotkey

  var hotkeyQuick = null;

  function openHotkey(quick) {
    hotkeyQuick = quick;
    var set = P.settings();
    P.setText("hotkey-title", quick ? "呼出快捷面板的快捷键" : "呼出完整窗口的快捷键");
    $("hotkey-input").value = str(quick ? set.quick_hotkey : set.hotkey);
    $("sheet-hotkey").hidden = false;
  }

  function closeHotkey() {
    $("sheet-hotkey").hidden = true;
    hotkeyQuick = null;
  }

  function hotkeyOpen() {
    return !$("sheet-hotkey").hidden;
  }

  function onHotkeyKey(e) {
    if (!hotkeyOpen()) return;
    if (e.target && e.target.closest && e.target.closest("button") && (e.key === "Enter" || e.key === " ")) return;
    if (e.key === "Tab") return;
    var press = R.hotkeyPress(e);
    if (!press) return;
    e.preventDefault();
    e.stopPropagation();
    if (press.close) closeHotkey();
    else if (press.clear) $("hotkey-input").value = "";
    else $("hotkey-input").value = press.text;
  }

  function saveHotkey() {
    var quick = hotkeyQuick;
    if (quick === null) return;
    var hotkey = $("hotkey-input").value;
    P.call(quick ? "set_quick_hotkey" : "set_hotkey", { hotkey: hotkey })
      .then(function () {
        closeHotkey();
        P.toast(hotkey ? "快捷键已改为 " + hotkey : "已关闭快捷键");
        // The hints below the switches come from the state.
        P.getState().catch(ignore);
      })
      .catch(ignore);
  }

  // ------------------------------------------------------------ link for the phone

  function openLink(prefill) {
    var input = $("link-input");
    input.value = prefill || "";
    $("sheet-link").hidden = false;
    input.focus();
  }

  function closeLink() {
    $("sheet-link").hidden = true;
  }

  function openOnPhone() {
    var url = R.linkToOpen($("link-input").value);
    if (!url) return;
    var g = R.groups(P.state());
    var target = P.phoneTargetId ? P.phoneTargetId() : null;
    var id = target || (g.phones[0] && g.phones[0].id);
    if (!id) return;
    P.call("phone_fs", { peer: id, op: "open", args: { url: url } })
      .then(function () {
        closeLink();
        P.toast("已在手机上打开");
      })
      .catch(ignore);
  }

  // ------------------------------------------------------------ wiring

  function wire() {
    var tabs = $("add-tabs").querySelectorAll("button");
    for (var i = 0; i < tabs.length; i++) {
      tabs[i].addEventListener("click", function (e) {
        showTab(e.currentTarget.dataset.tab);
      });
    }
    var links = document.querySelectorAll("[data-go]");
    for (var j = 0; j < links.length; j++) {
      links[j].addEventListener("click", function (e) {
        showTab(e.currentTarget.dataset.go);
      });
    }
    $("add-close").addEventListener("click", closeAddDevice);
    backdropCloses("sheet-add", closeAddDevice);
    $("add-releases").addEventListener("click", function () {
      P.call("open_releases").catch(ignore);
    });
    $("lan-scan").addEventListener("click", function () {
      P.toast("正在扫描本网段…");
      P.invoke("lan_scan").catch(function (error) {
        P.toast(str(error));
      });
    });
    $("lan-diag").addEventListener("click", diagnostics);

    $("pair-accept").addEventListener("click", function () {
      answerPair(true);
    });
    $("pair-refuse").addEventListener("click", function () {
      answerPair(false);
    });

    $("apps-done").addEventListener("click", closeAppNotifications);
    backdropCloses("sheet-apps", closeAppNotifications);

    $("alias-save").addEventListener("click", saveAlias);
    $("alias-cancel").addEventListener("click", closeAlias);
    $("alias-input").addEventListener("keydown", function (e) {
      if (e.key === "Enter") saveAlias();
    });
    backdropCloses("sheet-alias", closeAlias);

    $("hotkey-save").addEventListener("click", saveHotkey);
    $("hotkey-cancel").addEventListener("click", closeHotkey);
    backdropCloses("sheet-hotkey", closeHotkey);
    document.addEventListener("keydown", onHotkeyKey, true);

    $("link-open").addEventListener("click", openOnPhone);
    $("link-cancel").addEventListener("click", closeLink);
    $("link-input").addEventListener("keydown", function (e) {
      if (e.key === "Enter") openOnPhone();
    });
    backdropCloses("sheet-link", closeLink);

    z.listen("setup", onSetup);
    z.listen("lan", onLan);
    z.listen("lanScan", onLanScan);
    z.listen("lanCode", function (e) {
      var p = e.payload || {};
      P.toast("配对码 " + str(p.code) + " · 请在对方电脑上确认");
    });
  }

  P.openAddDevice = openAddDevice;
  P.openAppNotifications = openAppNotifications;
  P.openAlias = openAlias;
  P.openHotkey = openHotkey;
  P.openLink = openLink;
  P.onEscape = function () {
    if (!$("sheet-add").hidden) closeAddDevice();
    else if (!$("sheet-link").hidden) closeLink();
    else if (!$("sheet-alias").hidden) closeAlias();
    else if (!$("sheet-apps").hidden) closeAppNotifications();
  };
  P.onRender(function (st) {
    if (A.open) renderAddresses();
    renderPairRequest(st);
  });
  P.onStart(wire);
})();
