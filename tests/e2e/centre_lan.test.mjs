// The add-device sheet's LAN and hotspot tabs against the program's own
// handlers, all on loopback: discovery receives on 127.0.0.2 with the group
// off, a stand-in PC on 127.0.0.4 announces itself and answers the probe, the
// scan has no network, and nmcli says NetworkManager is not running.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import dgram from "node:dgram";
import { openCentre, waitInPage, eventually, closedPort, shot } from "./harness.mjs";
import { startHelloServer } from "./support/hello.mjs";

let c;
let discoveryPort;
let enginePort;
let standIn;
let announcer;
let twinStandIn;
let twinAnnouncer;

// A free UDP port on loopback for the program's discovery.
function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket("udp4");
    s.on("error", reject);
    s.bind(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

function bindUdp(host) {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket("udp4");
    s.on("error", reject);
    s.bind(0, host, () => resolve(s));
  });
}

before(async () => {
  discoveryPort = await freeUdpPort();
  standIn = await startHelloServer("127.0.0.4");
  announcer = await bindUdp("127.0.0.4");
  twinStandIn = await startHelloServer("127.0.0.5");
  twinAnnouncer = await bindUdp("127.0.0.5");
  enginePort = await closedPort();
  c = await openCentre({
    env: {
      ZELTO_ENGINE_PORT: String(enginePort),
      ZELTO_DISCOVERY_PORT: String(discoveryPort),
      ZELTO_DISCOVERY_BIND: "127.0.0.2",
    },
  });
});

after(async () => {
  if (announcer) announcer.close();
  if (standIn) standIn.close();
  if (twinAnnouncer) twinAnnouncer.close();
  if (twinStandIn) twinStandIn.close();
  if (c) await c.close();
});

function announce() {
  const body = JSON.stringify({ v: 1, id: "pc-living-room", name: "客厅电脑", platform: "windows", port: standIn.address().port });
  announcer.send(body, discoveryPort, "127.0.0.2");
}

async function invoke(cmd, args = {}) {
  return c.page.evaluate(([cmd, args]) => window.zelto.invoke(cmd, args), [cmd, args]);
}

test("the LAN tab lists a PC that announced itself and answered the probe; leaving it stops discovery", async () => {
  await c.page.click("#add-device");
  await c.page.click('#add-tabs [data-tab="lan"]');
  await eventually(async () => (await invoke("lan_state")).running === true, "discovery running");
  const timer = setInterval(announce, 300);
  try {
    await waitInPage(c.page, () => document.querySelectorAll("#lan-list .lan-entry").length === 1);
  } finally {
    clearInterval(timer);
  }
  const endpoint = "127.0.0.4:" + standIn.address().port;
  assert.equal(await c.page.textContent("#lan-list .row-title"), "客厅电脑");
  assert.equal(await c.page.textContent("#lan-list .row-sub"), "电脑 · " + endpoint);
  assert.deepEqual((await invoke("lan_state")).devices, [
    { addr: "127.0.0.4", id: "pc-living-room", name: "客厅电脑", platform: "windows", port: standIn.address().port },
  ]);

  // The stand-in answers a pairing request with a hello: the page shows the failure.
  await c.page.click("#lan-list .lan-entry button");
  await waitInPage(c.page, () => document.querySelector(".toast.error") && document.querySelector(".toast.error").textContent === "配对失败：missing id");
  assert.deepEqual(c.wire.callsOf("lan_pair").map((x) => [x.scripted, x.args, x.reply]), [[false, { addr: endpoint }, { error: "配对失败：missing id" }]]);

  await c.page.click('#add-tabs [data-tab="app"]');
  await eventually(async () => (await invoke("lan_state")).running === false, "discovery off");
  await c.page.click("#add-close");
});

test("two PCs that show the same name are both listed, each marked and showing its own address", async () => {
  await c.page.click("#add-device");
  await c.page.click('#add-tabs [data-tab="lan"]');
  await eventually(async () => (await invoke("lan_state")).running === true, "discovery running");
  // Another PC announcing the living-room PC's name (written otherwise) under an id of its own.
  const twin = () => {
    const body = JSON.stringify({ v: 1, id: "pc-other", name: "客厅 电脑", platform: "windows", port: twinStandIn.address().port });
    twinAnnouncer.send(body, discoveryPort, "127.0.0.2");
  };
  const timer = setInterval(() => {
    announce();
    twin();
  }, 300);
  try {
    await waitInPage(c.page, () => document.querySelectorAll("#lan-list .lan-entry").length === 2);
  } finally {
    clearInterval(timer);
  }
  const rows = await c.page.$$eval("#lan-list .lan-entry", (rs) =>
    rs.map((r) => ({
      name: r.querySelector(".row-title").firstChild.textContent,
      tag: r.querySelector(".row-title .tag") && r.querySelector(".row-title .tag").textContent,
      sub: r.querySelector(".row-sub").textContent,
    }))
  );
  await shot(c.page, "sheet-add-lan-same-name");
  rows.sort((a, b) => a.sub.localeCompare(b.sub));
  assert.deepEqual(rows, [
    { name: "客厅电脑", tag: "重名", sub: "电脑 · 127.0.0.4:" + standIn.address().port },
    { name: "客厅 电脑", tag: "重名", sub: "电脑 · 127.0.0.5:" + twinStandIn.address().port },
  ]);
  const devices = (await invoke("lan_state")).devices.map((d) => [d.addr, d.id, d.name, d.port]).sort();
  assert.deepEqual(devices, [
    ["127.0.0.4", "pc-living-room", "客厅电脑", standIn.address().port],
    ["127.0.0.5", "pc-other", "客厅 电脑", twinStandIn.address().port],
  ]);
  await c.page.click("#add-close");
  await eventually(async () => (await invoke("lan_state")).running === false, "discovery off");
});

test("a scan without a network reports nobody at once; the diagnostics show this engine answering", async () => {
  await c.page.click("#add-device");
  await c.page.click('#add-tabs [data-tab="lan"]');
  await c.page.click("#lan-scan");
  await waitInPage(c.page, () => document.querySelector(".toast") && document.querySelector(".toast").textContent === "本网段没有发现设备");
  await c.page.click("#lan-diag");
  await waitInPage(c.page, () => !document.querySelector("#lan-diag-out").hidden);
  const lines = await c.page.$$eval("#lan-diag-out .diag-line", (rs) => rs.map((r) => r.textContent));
  assert.ok(lines.includes("本机引擎探测正常"), JSON.stringify(lines));
  assert.ok(lines.includes("当前网卡0 个"), JSON.stringify(lines));
  assert.ok(lines.includes("监听端口TCP " + enginePort + " · 发现 UDP 53319"), JSON.stringify(lines));
  const hints = await c.page.$$eval("#lan-diag-out .diag-hint", (rs) => rs.map((r) => r.textContent));
  assert.deepEqual(hints, [
    "没有检测到可用的 IPv4 局域网接口，请先连接 Wi-Fi 或热点。",
    "当前没有在线设备；请确认对方已启动 Zelto，并在防火墙放行 TCP 53317 和 UDP 53317、53319（ufw：sudo ufw allow 53317/tcp && sudo ufw allow 53317/udp && sudo ufw allow 53319/udp；firewalld：sudo firewall-cmd --permanent --add-port=53317/tcp --add-port=53317/udp --add-port=53319/udp && sudo firewall-cmd --reload）。",
  ]);
  await c.page.click("#add-close");
});

test("a PC whose hotspot cannot start shows why and offers the Wi-Fi tab", async () => {
  await c.page.click("#add-device");
  await c.page.click('#add-tabs [data-tab="hotspot"]');
  const why = "这台电脑不支持移动热点：Error: NetworkManager is not running.";
  // The tab stays, its box saying why in place of the code.
  await waitInPage(c.page, (t) => document.querySelector("#qr-hotspot ~ .qr-why")?.textContent === t, why);
  assert.equal(await c.page.isHidden('[data-tab-body="hotspot"]'), false);
  const call = c.wire.callsOf("hotspot_start").at(-1);
  assert.equal(call.scripted, false);
  await eventually(() => call.reply, "the program's answer");
  assert.deepEqual(call.reply, { error: why });
  await c.page.click('[data-tab-body="hotspot"] [data-go="wifi"]');
  await waitInPage(c.page, () => !document.querySelector('[data-tab-body="wifi"]').hidden);
  await c.page.click("#add-close");
  // Nothing was turned on, so nothing is turned off.
  assert.deepEqual(await invoke("hotspot_stop"), null);
});

test("another program on the discovery port: the LAN tab says so instead of searching", async () => {
  // Discovery of the earlier tests has let the port go when its tab closed.
  const holder = await eventually(() => new Promise((resolve) => {
    const s = dgram.createSocket("udp4");
    s.once("error", () => {
      try { s.close(); } catch (e) { /* never bound */ }
      resolve(null);
    });
    s.bind(discoveryPort, "127.0.0.2", () => resolve(s));
  }), "the port taken by the test");
  try {
    await c.page.click("#add-device");
    await c.page.click('#add-tabs [data-tab="lan"]');
    const text = "UDP 端口 " + discoveryPort + " 已被其他程序占用，无法发现附近的电脑";
    await waitInPage(c.page, (t) => document.querySelector("#lan-list .lan-problem") &&
      document.querySelector("#lan-list .lan-problem").textContent === t, text);
    const state = await invoke("lan_state");
    assert.equal(state.running, true);
    assert.equal(state.problem, text);
    assert.deepEqual(state.devices, []);
    await c.page.click("#add-close");
  } finally {
    holder.close();
  }
});
