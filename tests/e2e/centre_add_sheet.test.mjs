// The add-device sheet on a machine without NetworkManager (the harness's
// nmcli stand-in) and, through the state the double hands the page, without a
// LAN address: the stepper and the links agree on where they lead, and a tab
// with nothing to show says why in place of its code or its list.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { openCentre, waitInPage, shot } from "./harness.mjs";

let c;

before(async () => {
  c = await openCentre();
});

after(async () => {
  if (c) await c.close();
});

beforeEach(async () => {
  if (await c.page.isVisible("#sheet-add")) await c.page.click("#add-close");
});

async function openSheet() {
  await c.page.click("#add-device");
  await waitInPage(c.page, () => !document.getElementById("sheet-add").hidden);
}

function sheet() {
  return c.page.evaluate(() => {
    const on = document.querySelector("#add-tabs button.on");
    const box = (id) => {
      const img = document.getElementById(id);
      const why = img.parentNode.querySelector(".qr-why");
      return { qr: !img.hidden && !!img.getAttribute("src"), why: why && !why.hidden ? why.textContent : "" };
    };
    return {
      tab: on ? on.dataset.tab : null,
      step: document.querySelector("#add-stepper li.on").dataset.step,
      app: box("qr-app"),
      wifi: box("qr-wifi"),
      hotspot: box("qr-hotspot"),
      lan: document.getElementById("lan-list").textContent,
    };
  });
}

// The page's state with these LAN addresses (the program's own when null),
// taken while the sheet is open, where its address line shows it.
async function setIps(ips) {
  if (ips === null) c.wire.passThrough("get_state");
  const state = await c.page.evaluate(() => window.zelto.invoke("get_state"));
  const shown = ips === null ? state : { ...state, ips };
  if (ips !== null) c.wire.answer("get_state", { value: shown });
  c.wire.emit("state", shown);
  await waitInPage(c.page, (n) => document.getElementById("ips-app").textContent.startsWith("（未检测到局域网地址）") === (n === 0), shown.ips.length);
}

test("the stepper and the links agree: no step back to a later step, no tab named like a step", async () => {
  await openSheet();
  const steps = await c.page.$$eval("#add-stepper li", (li) => li.map((l) => l.textContent));
  const tabs = await c.page.$$eval("#add-tabs button", (b) => b.map((x) => x.textContent));
  for (const t of tabs) assert.ok(!steps.includes(t), "the tab " + t + " repeats a step");
  const stepOf = { install: "2", lan: "3" };
  const links = await c.page.$$eval("[data-tab-body] [data-go]", (ls) => ls.map((l) => ({ from: l.closest("[data-tab-body]").dataset.tabBody, to: l.dataset.go, text: l.textContent })));
  assert.ok(links.length >= 7);
  for (const l of links) {
    const from = stepOf[l.from] || "1";
    const to = stepOf[l.to] || "1";
    if (/上一步/.test(l.text)) assert.ok(to < from, JSON.stringify(l));
  }
  // Following each link shows its tab and marks that tab's step. A tab's box
  // is let settle first (its code or the reason), so the link is where it stays.
  for (const l of links) {
    await c.page.click(`#add-tabs [data-tab="${l.from}"]`);
    await waitInPage(c.page, (tab) => {
      const img = document.querySelector(`[data-tab-body="${tab}"] .qr-box img`);
      if (!img || tab === "install") return true;
      const why = img.parentNode.querySelector(".qr-why");
      return (!img.hidden && img.complete && !!img.getAttribute("src")) || (why && !why.hidden);
    }, l.from);
    await c.page.click(`[data-tab-body="${l.from}"] [data-go="${l.to}"]`);
    const s = await sheet();
    assert.deepEqual([s.tab, s.step], [l.to, stepOf[l.to] || "1"], JSON.stringify(l));
  }
});

test("without NetworkManager the hotspot tab stays and its box says why, from the tab and from the app tab's link", async () => {
  for (const open of [
    () => c.page.click('#add-tabs [data-tab="hotspot"]'),
    () => c.page.click('[data-tab-body="app"] [data-go="hotspot"]'),
  ]) {
    await openSheet();
    await open();
    await waitInPage(c.page, () => {
      const why = document.getElementById("qr-hotspot").parentNode.querySelector(".qr-why");
      return why && !why.hidden;
    });
    const s = await sheet();
    assert.equal(s.tab, "hotspot");
    assert.equal(s.hotspot.qr, false);
    assert.match(s.hotspot.why, /^这台电脑不支持移动热点：.*NetworkManager is not running/);
    // No network name to join: the line that would name one is gone.
    assert.equal(await c.page.isHidden('[data-tab-body="hotspot"] .tab-text'), true);
    await c.page.click("#add-close");
  }
  // The tab leads on to wireless debugging.
  await openSheet();
  await c.page.click('#add-tabs [data-tab="hotspot"]');
  await waitInPage(c.page, () => !!document.querySelector("#qr-hotspot ~ .qr-why:not([hidden])"));
  await c.page.click('[data-tab-body="hotspot"] [data-go="wifi"]');
  assert.equal((await sheet()).tab, "wifi");
});

test("the LAN tab searches while it is open and says when there is no network interface", async () => {
  await openSheet();
  await c.page.click('#add-tabs [data-tab="lan"]');
  // The first drawing of the open tab is already the search, never "only when opened".
  assert.equal((await sheet()).lan, "正在搜索局域网设备…");
  await c.page.click('#add-tabs [data-tab="app"]');
  try {
    await setIps([]);
    await c.page.click('#add-tabs [data-tab="lan"]');
    assert.equal((await sheet()).lan, "没有可用的网络接口（未检测到局域网地址），无法搜索附近的电脑");
    // An address that comes while the tab is open starts the search text again.
    await setIps(["192.0.2.7"]);
    await waitInPage(c.page, () => document.getElementById("lan-list").textContent === "正在搜索局域网设备…");
  } finally {
    await setIps(null);
  }
});

test("without a LAN address the app tab's box says there is no network, and shows the code once there is one", async () => {
  await openSheet();
  await waitInPage(c.page, () => !document.getElementById("qr-app").hidden);
  try {
    // The address goes while the app tab is open.
    await setIps([]);
    await waitInPage(c.page, () => document.getElementById("qr-app").hidden);
    let s = await sheet();
    assert.deepEqual(s.app, { qr: false, why: "没有网络：这台电脑没有局域网地址。连上 Wi-Fi 或网线后，这里会显示二维码。" });
    await shot(c.page, "sheet-add-no-network");
    await setIps(["192.0.2.7"]);
    await waitInPage(c.page, () => !document.getElementById("qr-app").hidden);
    s = await sheet();
    assert.deepEqual(s.app, { qr: true, why: "" });
  } finally {
    await setIps(null);
  }
});

test("the install tab says it is fetching the link while apk_qr waits on the server, and takes the late answer", async () => {
  const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>';
  const box = () =>
    c.page.evaluate(() => {
      const img = document.getElementById("qr-install");
      const why = img.parentNode.querySelector(".qr-why");
      return { qr: !img.hidden && !!img.getAttribute("src"), why: why && !why.hidden ? why.textContent : "" };
    });
  const asked = () => c.wire.callsOf("apk_qr").length;
  c.wire.hold("apk_qr");
  try {
    // A new page life: the tab asks once per life, and an earlier test has asked.
    await c.page.reload();
    await waitInPage(c.page, () => document.documentElement.dataset.started === "1");
    // A failure says why in the box, and the tab asks again when it is shown again.
    const from = asked();
    const seq = c.wire.seq();
    await openSheet();
    await c.page.click('#add-tabs [data-tab="install"]');
    await c.wire.waitForCall("apk_qr", (x) => x.scripted, { after: seq });
    assert.deepEqual(await box(), { qr: false, why: "正在获取下载链接…" });
    await shot(c.page, "sheet-add-install-waiting");
    c.wire.release("apk_qr", { error: "程序正在退出" });
    await waitInPage(c.page, () => document.querySelector("#qr-install ~ .qr-why").textContent === "程序正在退出");
    assert.equal(await c.page.textContent(".toast.error"), "程序正在退出");

    // Waiting: the box says so, the rest of the page answers, and showing the
    // tab again meanwhile asks no second time.
    await c.page.click('#add-tabs [data-tab="app"]');
    await c.page.click('#add-tabs [data-tab="install"]');
    await waitInPage(c.page, () => document.querySelector("#qr-install ~ .qr-why").textContent === "正在获取下载链接…");
    const state = await c.page.evaluate(() => window.zelto.invoke("get_state"));
    assert.equal(typeof state.version, "string");
    await c.page.click('#add-tabs [data-tab="wifi"]');
    await c.page.click('#add-tabs [data-tab="install"]');
    assert.equal(asked() - from, 2);
    assert.deepEqual(await box(), { qr: false, why: "正在获取下载链接…" });

    // The answer after the sheet was closed still fills the tab.
    await c.page.click("#add-close");
    c.wire.release("apk_qr", { value: { svg: SVG, apk: "Zelto-0.6.14.apk", url: "https://example.invalid/app" } });
    await waitInPage(c.page, () => !document.getElementById("qr-install").hidden);
    await openSheet();
    await c.page.click('#add-tabs [data-tab="install"]');
    assert.deepEqual(await box(), { qr: true, why: "" });
    assert.equal(await c.page.textContent("#apk-name-1"), "Zelto-0.6.14.apk");
    assert.equal(await c.page.textContent("#apk-name-2"), "Zelto-0.6.14.apk");
    assert.equal(asked() - from, 2);
  } finally {
    c.wire.passThrough("apk_qr");
  }
});

test("screenshots of the sheet at two sizes in both themes", async () => {
  for (const [width, height] of [[860, 620], [1600, 1000]]) {
    for (const colorScheme of ["light", "dark"]) {
      await c.page.setViewportSize({ width, height });
      await c.page.emulateMedia({ colorScheme });
      for (const tab of ["app", "hotspot", "lan"]) {
        await openSheet();
        await c.page.click(`#add-tabs [data-tab="${tab}"]`);
        if (tab === "hotspot") await waitInPage(c.page, () => !!document.querySelector("#qr-hotspot ~ .qr-why:not([hidden])"));
        if (tab === "app") await waitInPage(c.page, () => document.getElementById("qr-app").complete && !document.getElementById("qr-app").hidden);
        // The page's own tooltip, in the theme's colours.
        await c.page.mouse.move(1, 1);
        await c.page.hover("#add-close");
        await waitInPage(c.page, () => !document.querySelector(".tip").hidden && document.querySelector(".tip").textContent === "关闭");
        await shot(c.page, `sheet-add-${tab}-${width}-${colorScheme}`);
        await c.page.click("#add-close");
      }
    }
  }
  await c.page.setViewportSize({ width: 1120, height: 760 });
  await c.page.emulateMedia({ colorScheme: "light" });
});
