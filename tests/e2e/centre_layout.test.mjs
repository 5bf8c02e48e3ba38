// The management centre's geometry in Chromium against the headless program:
// the add-device sheet keeps its place and size whatever its tabs show, and at
// the smallest window the sidebar's status card stays whole and clear of the
// navigation, and LAN entries with long names keep their parts inside their
// rows. Screenshots of both themes go to build/test/page-shots/.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { openCentre, waitInPage, shot } from "./harness.mjs";

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="168" height="168"><rect width="168" height="168" fill="#ffffff"/></svg>';
const SMALLEST = { width: 860, height: 620 };
const USUAL = { width: 1120, height: 760 };

let c;

before(async () => {
  c = await openCentre({
    script: (wire) => {
      // The tabs' answers come from here, so that each one really draws its
      // content; LAN discovery stays off so that only the test fills the list.
      wire.answer("setup_wifi", { value: { svg: SVG } });
      wire.answer("setup_usb", { value: null });
      wire.answer("hotspot_start", { value: { svg: SVG, ssid: "Zelto-热点-1234" } });
      wire.answer("hotspot_stop", { value: null });
      wire.answer("lan_discover", { value: null });
    },
  });
});

after(async () => {
  if (c) await c.close();
});

beforeEach(async () => {
  if (await c.page.isVisible("#sheet-add")) await c.page.click("#add-close");
  await waitInPage(c.page, () => document.getElementById("sheet-add").hidden);
});

const box = (selector) =>
  c.page.$eval(selector, (n) => {
    const r = n.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
  });
const boxes = async () => ({ sheet: await box("#sheet-add .sheet"), tabs: await box("#add-tabs") });
const setupText = (text) => waitInPage(c.page, (t) => !document.getElementById("setup-status").hidden && document.getElementById("setup-text").textContent === t, text);
const qrShown = (id) => waitInPage(c.page, (i) => !!document.getElementById(i).getAttribute("src"), id);
const tabShown = (tab) => waitInPage(c.page, (t) => !document.querySelector(`[data-tab-body="${t}"]`).hidden, tab);

// Each step changes what the sheet shows and waits until it is drawn.
const LAN_DEVICES = Array.from({ length: 9 }, (_, i) => ({ id: "pc" + i, name: "办公室电脑 " + (i + 1), platform: "windows", addr: "10.0.0." + (10 + i), port: 53317 }));
const STEPS = [
  ["wifi", async () => {
    await c.page.click('#add-tabs [data-tab="wifi"]');
    await qrShown("qr-wifi");
    await setupText("等待手机扫码…");
  }],
  ["usb", async () => {
    const after = c.wire.seq();
    await c.page.click('#add-tabs [data-tab="usb"]');
    await tabShown("usb");
    await c.wire.waitForCall("setup_usb", () => true, { replied: true, after });
  }],
  ["a long set-up status", async () => {
    c.wire.emit("setup", { stage: "progress", text: "正在启动手机服务，请在手机上允许 USB 调试；如果没有弹窗，请重新插拔数据线后再试一次。".repeat(2) });
    await waitInPage(c.page, () => document.getElementById("setup-text").textContent.startsWith("正在启动手机服务"));
  }],
  ["install", async () => {
    await c.page.click('#add-tabs [data-tab="install"]');
    await tabShown("install");
    await qrShown("qr-install");
  }],
  ["hotspot", async () => {
    await c.page.click('#add-tabs [data-tab="hotspot"]');
    await qrShown("qr-hotspot");
    await waitInPage(c.page, () => document.getElementById("hotspot-ssid").textContent === "Zelto-热点-1234");
  }],
  ["lan, nine PCs", async () => {
    await c.page.click('#add-tabs [data-tab="lan"]');
    await tabShown("lan");
    c.wire.emit("lan", { devices: LAN_DEVICES });
    await waitInPage(c.page, () => document.querySelectorAll("#lan-list .lan-entry").length === 9);
  }],
  ["a link back to install", async () => {
    await c.page.click('[data-tab-body="lan"] [data-go="install"]');
    await tabShown("install");
  }],
  ["app", async () => {
    await c.page.click('#add-tabs [data-tab="app"]');
    await qrShown("qr-app");
    await setupText("等待手机 App 扫码…");
  }],
];

test("the add-device sheet and its tab strip keep their place and size through every tab switch", async () => {
  for (const [name, viewport] of [["usual", USUAL], ["smallest", SMALLEST]]) {
    await c.page.setViewportSize(viewport);
    await c.page.click("#add-device");
    await qrShown("qr-app");
    await setupText("等待手机 App 扫码…");
    const first = await boxes();
    assert.ok(first.sheet.y >= 0 && first.sheet.y + first.sheet.height <= viewport.height, name + " " + JSON.stringify(first.sheet));
    for (const [step, run] of STEPS) {
      await run();
      assert.deepEqual(await boxes(), first, name + ": after " + step);
    }
    await c.page.click("#add-close");
    await waitInPage(c.page, () => document.getElementById("sheet-add").hidden);
  }
  await c.page.setViewportSize(USUAL);
});

// Boxes of the card and of every navigation item at the smallest window.
function sidebarBoxes() {
  return c.page.evaluate(() => {
    const r = (n) => {
      const b = n.getBoundingClientRect();
      return { top: b.top, bottom: b.bottom, left: b.left, right: b.right };
    };
    return {
      card: r(document.querySelector(".sidebar .me")),
      items: [...document.querySelectorAll(".sidebar .nav-item")].map(r),
      view: { width: innerWidth, height: innerHeight },
    };
  });
}

test("at the smallest window the sidebar's status card is whole, in view and clear of the navigation, in both themes", async () => {
  await c.page.setViewportSize(SMALLEST);
  for (const theme of ["light", "dark"]) {
    // The stored theme is "system": the desktop's preference decides.
    await c.page.emulateMedia({ colorScheme: theme });
    const { card, items, view } = await sidebarBoxes();
    const where = theme + " " + JSON.stringify(card);
    assert.ok(card.top >= 0 && card.left >= 0 && card.bottom <= view.height && card.right <= view.width, "card outside the view: " + where);
    assert.ok(card.bottom - card.top > 30, "card squeezed: " + where);
    assert.equal(items.length, 8);
    for (const item of items) {
      assert.ok(item.bottom <= card.top || item.top >= card.bottom, "a nav item overlaps the card: " + JSON.stringify(item) + " " + where);
      assert.ok(item.top >= 0 && item.bottom <= view.height, "a nav item outside the view: " + JSON.stringify(item));
    }
    await shot(c.page, "centre-smallest-" + theme);
    await c.page.click("#add-device");
    await setupText("等待手机 App 扫码…");
    await shot(c.page, "centre-add-device-smallest-" + theme);
    await c.page.click("#add-close");
    await waitInPage(c.page, () => document.getElementById("sheet-add").hidden);
  }
  await c.page.emulateMedia({ colorScheme: "light" });
  await c.page.setViewportSize(USUAL);
});

test("LAN entries with long names of one name keep their mark, address and button inside the row at the smallest window, in both themes", async () => {
  const long = "市场部三楼东侧会议室里那台用来投屏和开视频会议的公用电脑";
  const twins = [
    { id: "pc-a", name: long, platform: "windows", addr: "10.0.0.21", port: 53317 },
    { id: "pc-b", name: long, platform: "windows", addr: "10.0.0.22", port: 53317 },
  ];
  await c.page.setViewportSize(SMALLEST);
  for (const theme of ["light", "dark"]) {
    await c.page.emulateMedia({ colorScheme: theme });
    await c.page.click("#add-device");
    await c.page.click('#add-tabs [data-tab="lan"]');
    await tabShown("lan");
    c.wire.emit("lan", { devices: twins });
    await waitInPage(c.page, () => document.querySelectorAll("#lan-list .lan-entry .tag").length === 2);
    const rows = await c.page.$$eval("#lan-list .lan-entry", (rs) => rs.map((row) => {
      const r = (n) => {
        const b = n.getBoundingClientRect();
        return { top: b.top, bottom: b.bottom, left: b.left, right: b.right };
      };
      return {
        row: r(row), text: r(row.querySelector(".row-text")), tag: r(row.querySelector(".tag")),
        sub: r(row.querySelector(".row-sub")), button: r(row.querySelector("button")),
        subText: row.querySelector(".row-sub").textContent,
      };
    }));
    await shot(c.page, "sheet-add-lan-long-names-" + theme);
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
    for (const [i, x] of rows.entries()) {
      const where = theme + " row " + i + " " + JSON.stringify(x);
      assert.ok(inside(x.text, x.row) && inside(x.button, x.row), "outside its row: " + where);
      assert.ok(inside(x.tag, x.text) && inside(x.sub, x.text), "the mark or the address outside the text: " + where);
      assert.ok(x.text.right <= x.button.left, "the text runs under the button: " + where);
      assert.equal(x.subText, "电脑 · " + twins[i].addr + ":53317");
    }
    await c.page.click("#add-close");
    await waitInPage(c.page, () => document.getElementById("sheet-add").hidden);
  }
  await c.page.emulateMedia({ colorScheme: "light" });
  await c.page.setViewportSize(USUAL);
});
