// A network that comes after the start, and a LAN with no other PC, through
// the running program: its adapters are the test's file (ZELTO_INTERFACES_FILE,
// read afresh each time), the LAN pane works on 127.0.0.0/24 with a stand-in
// engine on 127.0.0.4 for the scan to find.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { openCentre, waitInPage, shot } from "./harness.mjs";
import { startHelloServer } from "./support/hello.mjs";

let c, standIn, adapters;

const LOOPBACK = { name: "lo", ip: "127.0.0.1", prefix: 8 };
const WIFI = { name: "wlp2s0", ip: "192.0.2.7", prefix: 24 };
const DOCKER = { name: "docker0", ip: "172.17.0.1", prefix: 16 };
const VIRBR = { name: "virbr0", ip: "192.168.122.1", prefix: 24 };
const NO_NETWORK = "没有网络：这台电脑没有局域网地址。连上 Wi-Fi 或网线后，这里会显示二维码。";

function setAdapters(list) {
  writeFileSync(adapters, JSON.stringify(list));
}

before(async () => {
  standIn = await startHelloServer("127.0.0.4");
  c = await openCentre({
    prepare: (place) => {
      adapters = join(place.root, "adapters.json");
      // Started with loopback only, as a laptop whose Wi-Fi connects after login.
      setAdapters([LOOPBACK]);
      Object.assign(place.env, {
        ZELTO_INTERFACES_FILE: adapters,
        ZELTO_LAN_NETWORKS: JSON.stringify([{ name: "lo", ip: "127.0.0.1", netmask: "255.255.255.0", broadcast: "127.0.0.255", prefix: 24 }]),
        ZELTO_SCAN_PORT: String(standIn.address().port),
      });
    },
  });
});

after(async () => {
  if (standIn) standIn.close();
  if (c) await c.close();
});

beforeEach(async () => {
  if (await c.page.isVisible("#sheet-add")) await c.page.click("#add-close");
});

function appBox() {
  return c.page.evaluate(() => {
    const img = document.getElementById("qr-app");
    const why = img.parentNode.querySelector(".qr-why");
    return { qr: !img.hidden && !!img.getAttribute("src"), why: why && !why.hidden ? why.textContent : "", ips: document.getElementById("ips-app").textContent };
  });
}

test("a network that comes up while the sheet is open shows its code within seconds, the real adapter first", async () => {
  await c.page.click("#add-device");
  await waitInPage(c.page, (t) => document.querySelector("#qr-app ~ .qr-why")?.textContent === t, NO_NETWORK);
  assert.equal((await appBox()).ips.startsWith("（未检测到局域网地址）"), true);
  await shot(c.page, "sheet-add-before-network");

  setAdapters([LOOPBACK, DOCKER, WIFI]);
  await waitInPage(c.page, () => {
    const img = document.getElementById("qr-app");
    return !img.hidden && !!img.getAttribute("src");
  });
  const port = (await c.page.evaluate(() => window.zelto.invoke("get_state"))).port;
  assert.deepEqual(await appBox(), { qr: true, why: "", ips: "192.0.2.7 或 172.17.0.1 · 端口 " + port });
  const link = c.wire.callsOf("pairing_qr").at(-1);
  assert.match(link.reply.value.uri, /&h=192\.0\.2\.7,172\.17\.0\.1&/);

  // Gone while the sheet was closed: reopening says so; back again: the code.
  await c.page.click("#add-close");
  setAdapters([LOOPBACK]);
  await c.page.click("#add-device");
  await waitInPage(c.page, (t) => document.querySelector("#qr-app ~ .qr-why")?.textContent === t, NO_NETWORK);
  setAdapters([LOOPBACK, WIFI]);
  await waitInPage(c.page, () => document.getElementById("ips-app").textContent.startsWith("192.0.2.7 · "));
  await waitInPage(c.page, () => !document.getElementById("qr-app").hidden);
});

test("a LAN search that finds nobody settles on what to check", async () => {
  setAdapters([LOOPBACK, WIFI]);
  await c.page.click("#add-device");
  await waitInPage(c.page, () => document.getElementById("ips-app").textContent.startsWith("192.0.2.7"));
  await c.page.click('#add-tabs [data-tab="lan"]');
  assert.equal(await c.page.textContent("#lan-list"), "正在搜索局域网设备…");
  await waitInPage(c.page, () => !!document.querySelector("#lan-list .lan-nobody"), undefined, 30000);
  assert.equal(await c.page.textContent("#lan-list .lan-nobody-title"), "没有找到其他电脑");
  const checks = await c.page.$$eval("#lan-list .lan-checks li", (li) => li.map((x) => x.textContent));
  assert.deepEqual(checks, [
    "对方电脑已打开 Zelto，并和这台电脑连在同一个局域网（同一 Wi-Fi 或同一路由器）",
    "两台电脑的防火墙都放行了 TCP 53317 和 UDP 53317、53319",
    "路由器没有开启 AP 隔离（客户端隔离）",
  ]);
  await shot(c.page, "sheet-add-lan-nobody");
  // Leaving the tab and coming back searches afresh.
  await c.page.click('#add-tabs [data-tab="app"]');
  await c.page.click('#add-tabs [data-tab="lan"]');
  assert.equal(await c.page.textContent("#lan-list"), "正在搜索局域网设备…");
});

test("手动扫描本网段 shows its progress, then the PC that answered; a scan that finds only this PC finds nobody", async () => {
  setAdapters([LOOPBACK, WIFI]);
  await c.page.click("#add-device");
  await waitInPage(c.page, () => document.getElementById("ips-app").textContent.startsWith("192.0.2.7"));
  await c.page.click('#add-tabs [data-tab="lan"]');
  // Every text the list and the button show from the click on.
  await c.page.evaluate(() => {
    window.__lanSeen = [];
    const note = () => {
      window.__lanSeen.push(document.getElementById("lan-list").textContent + " | " + document.getElementById("lan-scan").textContent);
    };
    new MutationObserver(note).observe(document.getElementById("sheet-add"), { subtree: true, childList: true, characterData: true });
  });
  await c.page.click("#lan-scan");
  await waitInPage(c.page, () => document.querySelectorAll("#lan-list .lan-entry").length === 1);
  const seen = await c.page.evaluate(() => window.__lanSeen);
  assert.ok(seen.includes("正在扫描本网段…（已探测 0 / 254 个地址） | 扫描中 0/254"), JSON.stringify(seen));
  assert.equal(await c.page.textContent("#lan-list .row-sub"), "电脑 · 127.0.0.4:53317");
  assert.equal(await c.page.textContent("#lan-scan"), "手动扫描本网段");
  assert.equal(await c.page.isDisabled("#lan-scan"), false);
  const progress = c.wire.events.filter((e) => e.event === "lanScanProgress").map((e) => e.payload);
  assert.deepEqual(progress[0], { done: 0, total: 254 });

  // This PC's own engine answers a scan too: alone, it is nobody to pair with.
  c.wire.emit("lanScan", { hosts: ["192.0.2.7"] });
  await waitInPage(c.page, () => !!document.querySelector("#lan-list .lan-nobody"));
  const sub = await c.page.$$eval("#lan-list .lan-nobody-sub", (d) => d.map((x) => x.textContent));
  assert.equal(sub[0], "手动扫描已完成：本网段没有其他电脑回应。");
  await c.page.click("#add-close");
});

test("Docker's and libvirt's bridges alone are no network: no code, no address, 未联网; beside the Wi-Fi they come last", async () => {
  const noAddress = "（未检测到局域网地址）";
  const seen = () =>
    c.page.evaluate(() => ({
      home: document.getElementById("m-net").textContent,
      app: document.getElementById("ips-app").textContent,
      wifi: document.getElementById("ips-wifi").textContent,
    }));
  setAdapters([LOOPBACK, DOCKER, VIRBR]);
  await c.page.click("#add-device");
  await waitInPage(c.page, (t) => document.querySelector("#qr-app ~ .qr-why")?.textContent === t, NO_NETWORK);
  const port = (await c.page.evaluate(() => window.zelto.invoke("get_state"))).port;
  assert.deepEqual(await seen(), { home: "未联网", app: noAddress + " · 端口 " + port, wifi: noAddress });
  assert.deepEqual((await c.page.evaluate(() => window.zelto.invoke("get_state"))).ips, []);
  const link = await c.page.evaluate(() => window.zelto.invoke("pairing_qr"));
  assert.match(link.uri, /\?v=1&h=&p=/);
  // The LAN tab says there is no network to search.
  await c.page.click('#add-tabs [data-tab="lan"]');
  await waitInPage(c.page, () => document.querySelector("#lan-list .lan-problem")?.textContent === "没有可用的网络接口（未检测到局域网地址），无法搜索附近的电脑");
  await shot(c.page, "sheet-add-bridges-only");

  // The Wi-Fi comes: its address first, the bridges after it.
  setAdapters([LOOPBACK, DOCKER, VIRBR, WIFI]);
  await c.page.click('#add-tabs [data-tab="app"]');
  await waitInPage(c.page, () => !document.getElementById("qr-app").hidden);
  const both = "192.0.2.7 或 172.17.0.1 或 192.168.122.1";
  await waitInPage(c.page, (t) => document.getElementById("ips-wifi").textContent === t, both);
  assert.deepEqual(await seen(), { home: "LAN 就绪", app: both + " · 端口 " + port, wifi: both });
  assert.match(c.wire.callsOf("pairing_qr").at(-1).reply.value.uri, /&h=192\.0\.2\.7,172\.17\.0\.1,192\.168\.122\.1&/);
  await c.page.click("#add-close");
});
