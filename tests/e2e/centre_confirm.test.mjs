// The management centre's confirmations are its own dialogs, never the
// browser's box (window.confirm throws here): at every site the question as
// asked, 取消 and the action's word; Esc cancels and nothing is asked of the
// program, Enter confirms and the action is asked for; the focus stays in
// the dialog and comes back afterwards; the dialog wears the page's theme.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { openCentre, waitInPage, shot } from "./harness.mjs";

let c;

const PHONE = { id: "phone-confirm", name: "小米 13", model: "Xiaomi 13", platform: "android", connected: true, addr: "127.0.0.1" };

before(async () => {
  c = await openCentre({
    // The page's clock stands still: the quiet update check a few seconds
    // after the start would otherwise find the version before 检查更新 does.
    clock: { time: new Date("2026-03-10T12:00:00+08:00") },
    async beforeLoad(page) {
      await page.addInitScript(() => {
        window.confirm = () => {
          throw new Error("window.confirm was called");
        };
      });
    },
    script(wire) {
      wire.answer("unpair", { value: null });
      wire.answer("stop_phone_service", { value: null });
      wire.answer("check_update", { value: { newer: true, latest: "0.7.0", current: "0.6.14" } });
      wire.hold("install_update");
      wire.answer("cloud_status", { value: { enabled: true, bound: true, device: "书房", connected: true, retention: 7 } });
      wire.answer("cloud_server_settings", { value: { ai_key_set: false } });
      wire.answer("cloud_history", {
        value: { items: [{ app: "短信", summary: "取件码 1234", category: "验证码", ts: Date.UTC(2026, 2, 10) }], total: 1, retention_days: 7 },
      });
      wire.answer("cloud_history_clear", { value: null });
      wire.answer("test_marker", { value: null });
    },
  });
});

after(async () => {
  if (c) await c.close();
});

async function go(name) {
  await c.page.click(`.nav-item[data-page="${name}"]`);
}

// A paired phone online, as the program's state event brings it.
async function showPhone() {
  const state = await c.page.evaluate(() => window.zelto.invoke("get_state"));
  c.wire.emit("state", { ...state, peers: [PHONE] });
  await go("devices");
  await waitInPage(c.page, () => document.querySelector("#device-list .row.device") !== null);
}

async function openSnippet() {
  await c.page.evaluate(() => window.zelto.invoke("snippet_save", { id: null, title: "签名 <b>", text: "此致", pinned: false }));
  c.wire.emit("snippetsChanged", null);
  await go("clipboard");
  await c.page.click("#snippet-list .snippet .link");
  await waitInPage(c.page, () => !document.getElementById("sheet-snippet").hidden);
  return "#snippet-delete";
}

async function openCloudHistory() {
  await go("cloud");
  await c.page.waitForSelector("#cloud-body:not([hidden])");
  if (await c.page.isHidden("#cloud-history-clear")) await c.page.click("#cloud-history-open");
  await c.page.waitForSelector("#cloud-history-clear:not([hidden])");
  return "#cloud-history-clear";
}

// The open question, or null.
async function dialog() {
  return c.page.evaluate(() => {
    const box = document.querySelector("#confirm [role=alertdialog]");
    if (!box) return null;
    return {
      text: document.getElementById("confirm-text").textContent,
      buttons: Array.from(box.querySelectorAll("button")).map((b) => b.textContent),
      focus: document.activeElement && document.activeElement.id,
      count: document.querySelectorAll("#confirm").length,
    };
  });
}

// Every call the page made since `from`, up to a marker call (answered by the
// double) made after it: the frames go in order over one socket, so an action
// asked for before the marker is recorded before it.
async function callsSince(from) {
  await c.page.evaluate(() => window.zelto.invoke("test_marker"));
  const marker = await c.wire.waitForCall("test_marker", () => true, { after: from });
  return c.wire.calls.slice(from, marker.seq).map((x) => x.cmd);
}

async function reload() {
  await c.page.reload();
  await waitInPage(c.page, () => document.documentElement.dataset.started === "1");
}

// The phone's buttons on Devices.
function deviceSite(button, text, ok, cmd) {
  return {
    name: button,
    async open() {
      await showPhone();
      return `#device-list button:has-text("${button}")`;
    },
    text,
    ok,
    cmd,
    args: { id: PHONE.id },
  };
}

// A held install ends with an error, as a failed download does.
async function failInstall() {
  c.wire.release("install_update", { error: "下载失败" });
  await waitInPage(c.page, () => document.getElementById("update-bar").hidden);
}

const SITES = [
  deviceSite("取消配对", "取消与「小米 13」的配对？之后需要重新扫码。", "取消配对", "unpair"),
  deviceSite("停止手机服务", "停止「小米 13」上的 Zelto 服务？之后需要在手机上或用数据线重新启动。", "停止服务", "stop_phone_service"),
  {
    name: "deleting a snippet",
    open: openSnippet,
    text: "删除「签名 <b>」？",
    ok: "删除",
    cmd: "snippet_delete",
    async done() {
      await waitInPage(c.page, () => document.getElementById("sheet-snippet").hidden);
      await waitInPage(c.page, () => document.querySelector("#snippet-list .empty") !== null);
    },
  },
  {
    // Once a check has found the version, the button installs it at once:
    // each question needs a page that has not checked yet.
    name: "a newer version found by 检查更新",
    async open() {
      await reload();
      await go("settings");
      return "#update-button";
    },
    again: true,
    text: "发现新版本 v0.7.0（当前 v0.6.14）。现在下载并重启 Zelto？",
    ok: "下载并重启",
    cmd: "install_update",
    args: { version: "0.7.0" },
    done: failInstall,
  },
  {
    name: "installing from the update badge",
    async open() {
      await c.page.waitForSelector("#update-badge:not([hidden])");
      return "#update-badge";
    },
    text: "下载并安装 v0.7.0？完成后 Zelto 会自动重启。",
    ok: "安装",
    cmd: "install_update",
    args: { version: "0.7.0" },
    done: failInstall,
  },
  {
    name: "clearing the cloud history",
    open: openCloudHistory,
    text: "清空服务器上的通知历史？",
    ok: "清空",
    cmd: "cloud_history_clear",
    args: {},
  },
];

for (const site of SITES) {
  test(`${site.name}: an in-page question, Esc cancels, Enter confirms`, async () => {
    let opener = await site.open();
    const question = { text: site.text, buttons: ["取消", site.ok], focus: "confirm-ok", count: 1 };

    // Esc: the dialog goes, the focus is back on the opener, nothing is asked.
    let from = c.wire.seq();
    await c.page.click(opener);
    await c.page.waitForSelector("#confirm");
    assert.deepEqual(await dialog(), question);
    await c.page.keyboard.press("Escape");
    assert.equal(await dialog(), null);
    assert.equal(await c.page.locator(opener).evaluate((b) => b === document.activeElement), true);
    assert.equal((await callsSince(from)).includes(site.cmd), false);

    // Enter: the action is asked for, once.
    if (site.again) opener = await site.open();
    from = c.wire.seq();
    await c.page.click(opener);
    await c.page.waitForSelector("#confirm");
    assert.deepEqual(await dialog(), question);
    await c.page.keyboard.press("Enter");
    assert.equal(await dialog(), null);
    const call = await c.wire.waitForCall(site.cmd, () => true, { after: from });
    if (site.args) assert.deepEqual(call.args, site.args);
    assert.equal(c.wire.callsOf(site.cmd).filter((x) => x.seq >= from).length, 1);
    if (site.done) await site.done();
  });
}

test("the focus stays on the dialog's buttons; Enter on 取消 and a click beside it cancel; 取消配对 by click", async () => {
  const opener = '#device-list button:has-text("取消配对")';
  await showPhone();
  const focus = () => c.page.evaluate(() => document.activeElement.id);
  let from = c.wire.seq();
  await c.page.click(opener);
  assert.equal(await focus(), "confirm-ok");
  await c.page.keyboard.press("Tab");
  assert.equal(await focus(), "confirm-cancel");
  await c.page.keyboard.press("Tab");
  assert.equal(await focus(), "confirm-ok");
  await c.page.keyboard.press("Shift+Tab");
  assert.equal(await focus(), "confirm-cancel");
  // A focus moved away by a script comes back to the dialog.
  await c.page.evaluate(() => document.querySelector(".nav-item").focus());
  assert.equal(await focus(), "confirm-ok");
  await c.page.keyboard.press("Shift+Tab");
  await c.page.keyboard.press("Enter");
  assert.equal(await dialog(), null);
  assert.equal((await callsSince(from)).includes("unpair"), false);

  // The rest of the page is behind the backdrop: a click there cancels and
  // reaches nothing.
  from = c.wire.seq();
  await c.page.click(opener);
  await c.page.mouse.click(5, 200);
  assert.equal(await dialog(), null);
  assert.equal(await c.page.getAttribute('.nav-item[data-page="devices"]', "aria-current"), "page");
  assert.equal((await callsSince(from)).includes("unpair"), false);

  from = c.wire.seq();
  await c.page.click(opener);
  await c.page.click("#confirm-ok");
  await c.wire.waitForCall("unpair", () => true, { after: from });
});

test("the dialog wears the page's theme, at the smallest and a large window", async () => {
  await showPhone();
  const colours = {};
  for (const theme of ["light", "dark"]) {
    await c.page.emulateMedia({ colorScheme: theme });
    for (const size of [{ width: 860, height: 620 }, { width: 1600, height: 1000 }]) {
      await c.page.setViewportSize(size);
      await c.page.click('#device-list button:has-text("停止手机服务")');
      const look = await c.page.evaluate(() => {
        const css = (node, prop) => getComputedStyle(node).getPropertyValue(prop);
        const box = document.querySelector("#confirm .sheet");
        const r = box.getBoundingClientRect();
        return {
          sheet: css(box, "background-color"),
          card: css(document.querySelector(".card"), "background-color"),
          text: css(document.getElementById("confirm-text"), "color"),
          pageText: css(document.body, "color"),
          ok: css(document.getElementById("confirm-ok"), "background-color"),
          inView: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
        };
      });
      assert.equal(look.sheet, look.card, theme + " " + JSON.stringify(look));
      assert.equal(look.text, look.pageText);
      assert.equal(look.inView, true);
      colours[theme] = look;
      await shot(c.page, `confirm-${theme}-${size.width}x${size.height}`);
      await c.page.keyboard.press("Escape");
      assert.equal(await dialog(), null);
    }
  }
  assert.notEqual(colours.light.sheet, colours.dark.sheet);
  assert.notEqual(colours.light.text, colours.dark.text);
  await c.page.emulateMedia({ colorScheme: "light" });
  await c.page.setViewportSize({ width: 1120, height: 760 });
});
