// The add-device sheet: six tabs (the app's QR code, wireless debugging, USB,
// installing the app, this PC's hotspot, PCs nearby on the LAN) with the
// set-up's live progress. Closing it stops what its tabs started.
import { call, invoke, listen, ignore } from "../../lib/bridge.js";
import { $, closesOnBackdrop, el, setText, str, toast } from "../../lib/dom.js";
import { centre, getState } from "../state.js";
import { lanEndpoint, lanKind } from "../rules.js";

const APP_QR_EVERY = 240000; // the pairing token lives 300 s
const WIFI_QR_EVERY = 25 * 60000;
const CLOSE_AFTER_DONE = 1500;
const STEPS = { install: "2", lan: "3" };

const A = {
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
  online: false, // whether the state had a LAN address when last drawn
};

function qrSource(svg) {
  const bytes = new TextEncoder().encode(String(svg));
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return "data:image/svg+xml;base64," + btoa(binary);
}

// A QR code as an image: the SVG text is never parsed into the page. Without
// one the box says why (`why`) in its place.
function showQr(id, svg, why) {
  const img = $(id);
  const box = img.parentNode;
  let note = box.querySelector(".qr-why");
  if (!note) {
    note = el("p", "qr-why");
    box.appendChild(note);
  }
  const shown = typeof svg === "string" && svg !== "";
  if (shown) img.src = qrSource(svg);
  else img.removeAttribute("src");
  img.hidden = !shown;
  note.textContent = shown ? "" : str(why);
  note.hidden = shown || !why;
}

function localIps() {
  const st = centre.state || {};
  return Array.isArray(st.ips) ? st.ips.filter((x) => typeof x === "string") : [];
}

function ipsText() {
  const ips = localIps();
  return ips.length ? ips.join(" 或 ") : "（未检测到局域网地址）";
}

// A phone finds this PC by its LAN addresses: without one no code can lead it here.
const NO_NETWORK = "没有网络：这台电脑没有局域网地址。连上 Wi-Fi 或网线后，这里会显示二维码。";
const NO_INTERFACE = "没有可用的网络接口（未检测到局域网地址），无法搜索附近的电脑";

function renderAddresses() {
  const st = centre.state || {};
  const port = typeof st.port === "number" ? st.port : 53317;
  const ips = ipsText();
  setText("ips-app", ips + " · 端口 " + port);
  setText("ips-wifi", ips);
}

export function renderAddDevice() {
  if (!A.open) return;
  renderAddresses();
  // An address that came or went changes what the app tab and the LAN tab can offer.
  const online = localIps().length > 0;
  if (online === A.online) return;
  A.online = online;
  if (A.tab === "app") readPairingQr(A.tabSeq, false);
  else if (A.tab === "lan") drawLan();
}

function setStatus(stage, text) {
  A.stage = stage || "";
  const box = $("setup-status");
  setText("setup-text", text);
  box.className = "setup-status stage-" + (stage || "none");
  box.hidden = !text;
}

function stopTimer() {
  clearInterval(A.timer);
  A.timer = null;
}

export function openAddDevice() {
  clearTimeout(A.doneTimer);
  A.doneTimer = null;
  A.open = true;
  A.generation++;
  A.tab = null;
  A.online = localIps().length > 0;
  $("sheet-add").hidden = false;
  renderAddresses();
  showTab("app");
}

export function closeAddDevice() {
  if (!A.open) return;
  A.open = false;
  A.generation++;
  clearTimeout(A.doneTimer);
  A.doneTimer = null;
  $("sheet-add").hidden = true;
  stopTimer();
  setStatus("", "");
  invoke("setup_cancel").catch(ignore);
  invoke("hotspot_stop").catch(ignore);
  // Discovery does not outlive the sheet.
  invoke("lan_discover", { enable: false }).catch(ignore);
  emptyLan();
  A.tab = null;
}

function stillOn(tab, seq) {
  return A.open && A.tab === tab && A.tabSeq === seq;
}

function showTab(tab) {
  invoke("lan_discover", { enable: tab === "lan" }).catch(ignore);
  if (A.tab === "lan" && tab !== "lan") emptyLan();
  A.tab = tab;
  const seq = ++A.tabSeq;
  const step = STEPS[tab] || "1";
  for (const li of $("add-stepper").querySelectorAll("li")) li.classList.toggle("on", li.dataset.step === step);
  for (const b of $("add-tabs").querySelectorAll("button")) {
    const on = b.dataset.tab === tab;
    b.classList.toggle("on", on);
    b.setAttribute("aria-selected", on ? "true" : "false");
  }
  for (const body of document.querySelectorAll("[data-tab-body]")) body.hidden = body.dataset.tabBody !== tab;
  // Discovery starts with the tab: from now on the list is searching.
  if (tab === "lan") drawLan();
  stopTimer();
  setStatus("", "");
  return call("setup_cancel")
    .catch(ignore)
    .then(() => {
      if (!stillOn(tab, seq)) return;
      if (tab === "app") showAppTab(seq);
      else if (tab === "wifi") showWifiTab(seq);
      else if (tab === "usb") call("setup_usb").catch(ignore);
      else if (tab === "install") showInstallTab();
      else if (tab === "hotspot") showHotspotTab(seq);
    });
}

function readPairingQr(seq, first) {
  return call("pairing_qr").then(
    (answer) => {
      if (!stillOn("app", seq)) return;
      showQr("qr-app", localIps().length ? answer && answer.svg : null, NO_NETWORK);
      if (first) setStatus("waiting", "等待手机 App 扫码…");
    },
    (error) => {
      if (stillOn("app", seq)) showQr("qr-app", null, error);
    }
  );
}

function showAppTab(seq) {
  readPairingQr(seq, true);
  A.timer = setInterval(() => {
    if (stillOn("app", seq)) readPairingQr(seq, false);
  }, APP_QR_EVERY);
}

function readWifiQr(seq, first) {
  return call("setup_wifi").then(
    (answer) => {
      if (!stillOn("wifi", seq)) return;
      showQr("qr-wifi", answer && answer.svg);
      if (first) setStatus("waiting", "等待手机扫码…");
    },
    (error) => {
      if (stillOn("wifi", seq)) showQr("qr-wifi", null, error);
    }
  );
}

function showWifiTab(seq) {
  readWifiQr(seq, true);
  A.timer = setInterval(() => {
    // A phone in the middle of pairing is not interrupted.
    if (stillOn("wifi", seq) && A.stage !== "progress") readWifiQr(seq, false);
  }, WIFI_QR_EVERY);
}

function showInstallTab() {
  if (A.installShown) return;
  call("apk_qr")
    .then((answer) => {
      A.installShown = true;
      showQr("qr-install", answer && answer.svg);
      const apk = answer && typeof answer.apk === "string" && answer.apk ? answer.apk : "Zelto App";
      setText("apk-name-1", apk);
      setText("apk-name-2", apk);
    })
    .catch(ignore);
}

function showHotspotTab(seq) {
  const generation = A.generation;
  call("hotspot_start").then(
    (answer) => {
      // The user closed the sheet while the hotspot came up: take it down.
      if (!A.open || A.generation !== generation) {
        invoke("hotspot_stop").catch(ignore);
        return;
      }
      if (!stillOn("hotspot", seq)) return;
      showQr("qr-hotspot", answer && answer.svg);
      setText("hotspot-ssid", answer && answer.ssid);
      $("hotspot-ssid").parentNode.hidden = false;
    },
    (error) => {
      // The tab stays and says why there is no hotspot; its link leads on to wireless debugging.
      if (!stillOn("hotspot", seq)) return;
      showQr("qr-hotspot", null, error);
      setText("hotspot-ssid", "");
      $("hotspot-ssid").parentNode.hidden = true;
    }
  );
}

function onSetup(e) {
  const p = e.payload || {};
  const stage = str(p.stage);
  setStatus(stage, str(p.text));
  if (stage === "done") closeSoon();
}

function closeSoon() {
  clearTimeout(A.doneTimer);
  A.doneTimer = setTimeout(() => {
    A.doneTimer = null;
    closeAddDevice();
  }, CLOSE_AFTER_DONE);
}

// A pairing finished (the engine's "paired").
export function onPaired(v) {
  setStatus("done", "已与「" + str(v.name) + "」配对");
  if (A.open) closeSoon();
}

// ------------------------------------------------------------ the LAN tab

function emptyLan() {
  A.lanEntries = null;
  A.lanProblem = null;
  $("lan-list").replaceChildren(el("div", "empty", "打开此面板时才会搜索…"));
  $("lan-diag-out").hidden = true;
}

function drawLan() {
  const list = $("lan-list");
  const entries = A.lanEntries || [];
  if (!entries.length) {
    // Discovery that cannot listen, or has no network to search, says why
    // instead of searching forever.
    const problem = A.lanProblem || (localIps().length ? null : NO_INTERFACE);
    list.replaceChildren(problem ? el("div", "empty lan-problem", problem) : el("div", "empty", "正在搜索局域网设备…"));
    return;
  }
  const rows = entries.map((entry) => {
    const row = el("div", "row lan-entry");
    const text = el("div", "row-text");
    text.appendChild(el("div", "row-title", str(entry.name) || str(entry.id)));
    const where = lanEndpoint(entry);
    text.appendChild(el("div", "row-sub", lanKind(entry.platform) + (where ? " · " + where : "")));
    row.appendChild(text);
    const button = el("button", { class: "btn", type: "button" }, "配对");
    button.addEventListener("click", () => {
      pairLan(entry, button);
    });
    row.appendChild(button);
    return row;
  });
  list.replaceChildren(...rows);
}

function pairLan(entry, button) {
  const addr = lanEndpoint(entry);
  if (!addr) {
    toast("这个设备没有可用地址，请手动扫描一次");
    return;
  }
  button.disabled = true;
  button.textContent = "配对中…";
  invoke("lan_pair", { addr })
    .then(
      (answer) => {
        const name = answer && typeof answer.name === "string" ? answer.name : str(entry.name) || str(entry.id);
        toast("已与 " + name + " 配对，正在建立连接");
        getState().catch(ignore);
      },
      (error) => {
        toast(str(error));
      }
    )
    .then(() => {
      button.disabled = false;
      button.textContent = "配对";
    });
}

function onLan(e) {
  if (!A.open || A.tab !== "lan") return;
  const devices = e.payload && e.payload.devices;
  const problem = e.payload && e.payload.problem;
  A.lanProblem = typeof problem === "string" && problem ? problem : null;
  A.lanEntries = Array.isArray(devices) ? devices.filter((d) => d && typeof d === "object") : [];
  drawLan();
}

function onLanScan(e) {
  let hosts = e.payload && e.payload.hosts;
  hosts = Array.isArray(hosts) ? hosts.filter((h) => typeof h === "string") : [];
  if (!hosts.length) toast("本网段没有发现设备");
  if (!A.open || A.tab !== "lan") return;
  A.lanEntries = hosts.map((h) => ({ name: "未知设备", platform: "windows", addr: h }));
  drawLan();
}

function diagnostics() {
  const button = $("lan-diag");
  button.disabled = true;
  button.textContent = "检查中…";
  call("lan_diagnostics")
    .then((d) => {
      d = d && typeof d === "object" ? d : {};
      const out = $("lan-diag-out");
      const lines = [];
      const line = (name, value) => {
        const row = el("div", "diag-line");
        row.appendChild(el("span", "diag-name", name));
        row.appendChild(el("span", "diag-value", value));
        lines.push(row);
      };
      line("本机引擎探测", d.selfProbe === true ? "正常" : "失败");
      line("监听端口", "TCP " + str(d.listeningPort) + " · 发现 UDP " + str(d.discoveryPort));
      const peers = Array.isArray(d.peers) ? d.peers : [];
      const online = peers.filter((p) => p && p.connected === true).map((p) => str(p.name));
      line("在线设备", online.length ? online.join("、") : "无");
      const ifaces = Array.isArray(d.interfaces) ? d.interfaces : [];
      line("当前网卡", ifaces.length + " 个");
      for (const i of ifaces) {
        if (!i || typeof i !== "object") continue;
        lines.push(el("div", "diag-sub", str(i.name) + " · " + str(i.ip) + "/" + str(i.prefix) + " · 广播 " + str(i.broadcast)));
      }
      for (const h of Array.isArray(d.hints) ? d.hints : []) lines.push(el("div", "diag-hint", str(h)));
      out.replaceChildren(...lines);
      out.hidden = false;
    })
    .catch(ignore)
    .then(() => {
      button.disabled = false;
      button.textContent = "连接诊断";
    });
}

// ------------------------------------------------------------ wiring

export function wireAddDevice() {
  for (const b of $("add-tabs").querySelectorAll("button")) {
    b.addEventListener("click", (e) => {
      showTab(e.currentTarget.dataset.tab);
    });
  }
  for (const link of document.querySelectorAll("[data-go]")) {
    link.addEventListener("click", (e) => {
      showTab(e.currentTarget.dataset.go);
    });
  }
  $("add-close").addEventListener("click", closeAddDevice);
  closesOnBackdrop("sheet-add", closeAddDevice);
  $("add-releases").addEventListener("click", () => {
    call("open_releases").catch(ignore);
  });
  $("lan-scan").addEventListener("click", () => {
    toast("正在扫描本网段…");
    invoke("lan_scan").catch((error) => {
      toast(str(error));
    });
  });
  $("lan-diag").addEventListener("click", diagnostics);

  listen("setup", onSetup);
  listen("lan", onLan);
  listen("lanScan", onLanScan);
  listen("lanCode", (e) => {
    const p = e.payload || {};
    toast("配对码 " + str(p.code) + " · 请在对方电脑上确认");
  });
}
