// The add-device sheet: six tabs (the app's QR code, wireless debugging, USB,
// installing the app, this PC's hotspot, PCs nearby on the LAN) with the
// set-up's live progress. Closing it stops what its tabs started.
import { call, invoke, listen, ignore } from "../../lib/bridge.js";
import { $, closesOnBackdrop, el, setText, str, toast } from "../../lib/dom.js";
import { centre, getState, takeState } from "../state.js";
import { lanEndpoint, lanKind, lanTwins } from "../rules.js";

const APP_QR_EVERY = 240000; // the pairing token lives 300 s
const WIFI_QR_EVERY = 25 * 60000;
const CLOSE_AFTER_DONE = 1500;
// The program tells of a new address; without one the open sheet also asks
// for it this often, in case the system's notice never came.
const ADDRESS_CHECK_EVERY = 3000;
// Discovery announces and listens in cycles of about three seconds: after a
// few of them without an answer there is nobody to find.
const LAN_SETTLE = 10000;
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
  installAsked: false, // apk_qr is on its way
  lanEntries: null,
  lanProblem: null,
  lanSettled: false, // the search has run LAN_SETTLE without finding anybody
  lanSettleTimer: null,
  scan: null, // {done, total} while a manual scan runs
  scanFoundNobody: false, // the last manual scan found no other PC
  addressTimer: null,
  ips: "", // the LAN addresses of the state when last drawn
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
const INSTALL_WAIT = "正在获取下载链接…";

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
  // An address that came or went changes what the app tab's code leads to
  // and what the LAN tab can search.
  const ips = localIps().join(",");
  if (ips === A.ips) return;
  A.ips = ips;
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
  A.ips = localIps().join(",");
  $("sheet-add").hidden = false;
  renderAddresses();
  showTab("app");
  // The addresses may have changed since the page last heard of them.
  checkAddresses();
  clearInterval(A.addressTimer);
  A.addressTimer = setInterval(() => {
    if (A.open && !localIps().length) checkAddresses();
  }, ADDRESS_CHECK_EVERY);
}

function checkAddresses() {
  invoke("get_state").then(takeState, ignore);
}

export function closeAddDevice() {
  if (!A.open) return;
  A.open = false;
  A.generation++;
  clearTimeout(A.doneTimer);
  A.doneTimer = null;
  $("sheet-add").hidden = true;
  clearInterval(A.addressTimer);
  A.addressTimer = null;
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

// The download link comes from the update server, which may take its time
// (a network without DNS): the box says so meanwhile, and the answer fills
// it whenever it comes, the tab shown or not. One request at a time.
function showInstallTab() {
  if (A.installShown || A.installAsked) return;
  A.installAsked = true;
  showQr("qr-install", null, INSTALL_WAIT);
  call("apk_qr")
    .then(
      (answer) => {
        A.installShown = true;
        showQr("qr-install", answer && answer.svg);
        const apk = answer && typeof answer.apk === "string" && answer.apk ? answer.apk : "Zelto App";
        setText("apk-name-1", apk);
        setText("apk-name-2", apk);
      },
      (error) => {
        showQr("qr-install", null, error);
      }
    )
    .then(() => {
      A.installAsked = false;
    });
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

// What to check when nobody answers, and where to go on.
const NOBODY_CHECKS = [
  "对方电脑已打开 Zelto，并和这台电脑连在同一个局域网（同一 Wi-Fi 或同一路由器）",
  "两台电脑的防火墙都放行了 TCP 53317 和 UDP 53317、53319",
  "路由器没有开启 AP 隔离（客户端隔离）",
];

function emptyLan() {
  A.lanEntries = null;
  A.lanProblem = null;
  A.lanSettled = false;
  A.scanFoundNobody = false;
  clearTimeout(A.lanSettleTimer);
  A.lanSettleTimer = null;
  $("lan-list").replaceChildren(el("div", "empty", "打开此面板时才会搜索…"));
  $("lan-diag-out").hidden = true;
}

function nobodyFound() {
  const box = el("div", "empty lan-nobody");
  box.appendChild(el("div", "lan-nobody-title", "没有找到其他电脑"));
  if (A.scanFoundNobody) box.appendChild(el("div", "lan-nobody-sub", "手动扫描已完成：本网段没有其他电脑回应。"));
  box.appendChild(el("div", "lan-nobody-sub", "请检查："));
  const checks = el("ul", "lan-checks");
  for (const text of NOBODY_CHECKS) checks.appendChild(el("li", null, text));
  box.appendChild(checks);
  box.appendChild(el("div", "lan-nobody-sub", "搜索仍在继续；也可以「手动扫描本网段」，或用「连接诊断」查看原因。"));
  return box;
}

function scanText() {
  const s = A.scan;
  return s.total > 0 ? "正在扫描本网段…（已探测 " + s.done + " / " + s.total + " 个地址）" : "正在扫描本网段…";
}

// The search ends in a result after LAN_SETTLE, not in a search for ever.
function settleLater() {
  if (A.lanSettled || A.lanSettleTimer) return;
  A.lanSettleTimer = setTimeout(() => {
    A.lanSettleTimer = null;
    if (!A.open || A.tab !== "lan") return;
    A.lanSettled = true;
    drawLan();
  }, LAN_SETTLE);
}

function drawLan() {
  const list = $("lan-list");
  const entries = A.lanEntries || [];
  if (!entries.length) {
    // Discovery that cannot listen, or has no network to search, says why
    // instead of searching forever.
    const problem = A.lanProblem || (localIps().length ? null : NO_INTERFACE);
    if (problem) list.replaceChildren(el("div", "empty lan-problem", problem));
    else if (A.scan) list.replaceChildren(el("div", "empty lan-scanning", scanText()));
    else if (A.lanSettled) list.replaceChildren(nobodyFound());
    else list.replaceChildren(el("div", "empty", "正在搜索局域网设备…"));
    if (!problem) settleLater();
    return;
  }
  // Entries that could be taken for one another say so; each shows its address.
  const twins = lanTwins(entries);
  const rows = entries.map((entry, i) => {
    const row = el("div", "row lan-entry");
    const text = el("div", "row-text");
    const title = el("div", "row-title", str(entry.name) || str(entry.id));
    if (twins[i]) title.appendChild(el("span", "tag", twins[i]));
    text.appendChild(title);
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
        // The answer of a wait for the other PC: a failure stays long enough to read.
        toast(str(error), "error");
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

function drawScanButton() {
  const button = $("lan-scan");
  button.disabled = A.scan !== null;
  button.textContent = A.scan === null ? "手动扫描本网段" : A.scan.total > 0 ? "扫描中 " + A.scan.done + "/" + A.scan.total : "扫描中…";
}

function startScan() {
  if (A.scan) return;
  A.scan = { done: 0, total: 0 };
  drawScanButton();
  if (A.open && A.tab === "lan") drawLan();
  toast("正在扫描本网段…");
  invoke("lan_scan").catch((error) => {
    A.scan = null;
    drawScanButton();
    if (A.open && A.tab === "lan") drawLan();
    toast(str(error), "error");
  });
}

function onLanScanProgress(e) {
  const p = e.payload || {};
  if (!A.scan || typeof p.done !== "number" || typeof p.total !== "number") return;
  A.scan = { done: p.done, total: p.total };
  drawScanButton();
  if (A.open && A.tab === "lan" && !(A.lanEntries && A.lanEntries.length)) drawLan();
}

function onLanScan(e) {
  let hosts = e.payload && e.payload.hosts;
  // This PC's own engine answers too: it is no PC to pair with.
  const own = localIps();
  hosts = Array.isArray(hosts) ? hosts.filter((h) => typeof h === "string" && !own.includes(h)) : [];
  A.scan = null;
  drawScanButton();
  if (!hosts.length) toast("本网段没有发现设备");
  if (!A.open || A.tab !== "lan") return;
  A.scanFoundNobody = !hosts.length;
  if (!hosts.length) A.lanSettled = true;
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
  $("lan-scan").addEventListener("click", startScan);
  $("lan-diag").addEventListener("click", diagnostics);

  listen("setup", onSetup);
  listen("lan", onLan);
  listen("lanScan", onLanScan);
  listen("lanScanProgress", onLanScanProgress);
  listen("lanCode", (e) => {
    const p = e.payload || {};
    toast("配对码 " + str(p.code) + " · 请在对方电脑上确认");
  });
}
