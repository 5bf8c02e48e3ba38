// The management centre against the running program: the frame and its eight
// pages, the themes, every settings switch, the hotkey and app-notification
// sheets, the update flow and the diagnostics copy. The double records every
// call; it answers only the commands not built yet and where a test says so.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openCentre, readConfig, eventually, waitInPage, shot, startHttps } from "./harness.mjs";
import { confirmInPage } from "./support/confirm.mjs";

let c, https;

before(async () => {
  https = await startHttps(join("/tmp", "zelto-e2e-https-" + process.pid));
  https.routes({
    "/v1/update?platform=linux": {
      body: JSON.stringify({ data: { version: "0.7.0", url: "/files/zelto-0.7.0", sha256: "00".repeat(32) } }),
    },
    "/files/zelto-0.7.0": { body: "not the program" },
  });
  c = await openCentre({
    api: https.base,
    env: { CURL_CA_BUNDLE: https.ca },
    prepare(place) {
      mkdirSync(place.data, { recursive: true });
      writeFileSync(join(place.data, "config.json"), JSON.stringify({
        device_id: "pc-under-test",
        name: "测试电脑",
        peers: [],
        // A quick hotkey an older version stored, refused at start.
        settings: { muted_apps: ["com.tencent.mm"], hotkey: "Ctrl+Alt+Z", quick_hotkey: "Shift+K" },
      }));
    },
    clock: { time: new Date("2026-03-10T12:00:00+08:00") },
  });
});

after(async () => {
  if (c) await c.close();
  if (https) https.stop();
});

const PAGES = [
  ["home", "Home", "Workspace", "设备、同步和最近活动，一眼看清。"],
  ["devices", "设备", "Devices", "每台设备的连接状态、发送入口和配对管理。"],
  ["notifications", "通知", "Messages", "短信、验证码和 App 通知，只在需要时出现。"],
  ["files", "文件", "Transfers", "接收、发送、排队和投屏集中在一处。"],
  ["clipboard", "剪贴板", "Clipboard", "文字和图片的同步范围与最近历史。"],
  ["ai", "AI", "Assistant", "按需总结、翻译、改写和提问，结果只复制。"],
  ["cloud", "云端", "Relay", "离开同一网络后，由密文中继保持通知畅通。"],
  ["settings", "设置", "System", "电脑、音频、启动方式和高级维护。"],
];

function header(page) {
  return page.evaluate(() => ({
    crumb: document.getElementById("crumb").textContent,
    title: document.getElementById("page-title").textContent,
    eyebrow: document.getElementById("page-eyebrow").textContent,
    desc: document.getElementById("page-desc").textContent,
    shown: Array.from(document.querySelectorAll("[data-section]")).filter((s) => !s.hidden).map((s) => s.dataset.section),
    current: Array.from(document.querySelectorAll(".nav-item[aria-current=page]")).map((n) => n.dataset.page),
    stored: localStorage.getItem("zelto.page"),
  }));
}

async function go(name) {
  await c.page.click(`.nav-item[data-page="${name}"]`);
}

test("the eight pages: header texts, one section shown, the stored page", async () => {
  for (const [name, title, eyebrow, desc] of PAGES) {
    await go(name);
    assert.deepEqual(await header(c.page), { crumb: title, title, eyebrow, desc, shown: [name], current: [name], stored: name });
    await shot(c.page, "page-" + name + "-light");
  }
});

// Texts that once described another desktop say what happens on Linux; no text
// of the centre names Windows facilities ("Windows+V" and "Win+V" are the
// feature's name), DPAPI, Explorer, the tray's corner or a drive letter.
const LINUX_TEXTS = [
  ["notifications", () => document.querySelector('input[data-setting="phone_notifications"]').closest(".row").querySelector(".row-title").textContent, "用桌面通知显示"],
  ["notifications", () => document.querySelector('input[data-setting="phone_notifications"]').closest(".row").querySelector(".row-sub").textContent, "手机上的短信和 App 通知在电脑上以桌面通知弹出"],
  ["settings", () => document.getElementById("audio-refresh").closest(".card-head").querySelector(".card-sub").textContent, "读取和切换 PulseAudio 默认输出与输入。"],
  ["ai", () => document.getElementById("ai-key-hint").textContent, "加密保存在本机，密钥在桌面密钥环（Secret Service）里，没有密钥环时在仅本人可读的文件里"],
];

test("the centre's texts tell a Linux user what happens here", async () => {
  for (const [name, read, want] of LINUX_TEXTS) {
    await go(name);
    if (name === "ai") await c.page.selectOption("#ai-provider", "deepseek");
    assert.equal(await c.page.evaluate(read), want, name);
  }
  const found = await c.page.evaluate(() => {
    const texts = [document.body.textContent];
    for (const n of document.querySelectorAll("[title], [placeholder], [aria-label]"))
      texts.push(n.getAttribute("title") || "", n.getAttribute("placeholder") || "", n.getAttribute("aria-label") || "");
    const wrong = /Windows(?!\s*\+\s*V)|DPAPI|资源管理器|右下角|注册表|PowerShell|\b[A-Z]:\\/g;
    return texts.join("\n").match(wrong) || [];
  });
  assert.deepEqual(found, []);
});

test("an unknown stored page opens Home; a later page of the same origin opens on Files", async () => {
  await c.page.evaluate(() => localStorage.setItem("zelto.page", "nowhere"));
  await c.page.reload();
  await waitInPage(c.page, () => document.documentElement.dataset.started === "1");
  const h = await header(c.page);
  assert.deepEqual([h.shown, h.crumb, h.stored], [["home"], "Home", "nowhere"]); // chosen, not stored again
  await go("files");
  const second = await c.context.newPage();
  await second.goto(c.url);
  await waitInPage(second, () => document.documentElement.dataset.started === "1");
  assert.deepEqual((await header(second)).shown, ["files"]);
  await second.close();
});

test("a page built again comes back on its tab, scroll and open sections", async () => {
  await c.page.setViewportSize({ width: 860, height: 620 });
  try {
    await go("settings");
    await c.page.click("#settings-advanced > summary");
    const scroll = await c.page.evaluate(() => {
      const w = document.getElementById("workspace");
      w.scrollTop = w.scrollHeight;
      return w.scrollTop;
    });
    assert.ok(scroll > 100, "the settings page scrolls at 860 x 620: " + scroll);
    // Hidden to the tray (the page is told before its view goes), then built again.
    await c.page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await c.page.reload();
    await waitInPage(c.page, () => document.documentElement.dataset.started === "1");
    await waitInPage(c.page, () => document.getElementById("workspace").scrollTop > 0);
    const back = await c.page.evaluate(() => ({
      shown: Array.from(document.querySelectorAll("[data-section]")).filter((s) => !s.hidden).map((s) => s.dataset.section),
      open: document.getElementById("settings-advanced").open,
      scroll: document.getElementById("workspace").scrollTop,
    }));
    assert.deepEqual(back, { shown: ["settings"], open: true, scroll });

    // Another tab starts at its top; the open section stays open.
    await go("home");
    await c.page.reload();
    await waitInPage(c.page, () => document.documentElement.dataset.started === "1");
    assert.equal(await c.page.evaluate(() => document.getElementById("workspace").scrollTop), 0);
    await go("settings");
    assert.equal(await c.page.evaluate(() => document.getElementById("settings-advanced").open), true);
    await c.page.click("#settings-advanced > summary"); // closed again for the tests after this one
  } finally {
    await c.page.setViewportSize({ width: 1120, height: 760 });
    await go("settings");
    await c.page.click('[data-theme-choice="system"]');
  }
});

const COLOURS = {
  light: { "--bg": "#f7f7f9", "--surface": "#fdfdfe", "--card": "#ffffff", "--text": "#1b1c22", "--muted": "#777984",
    "--accent": "#ff6b8e", "--accent-text": "#c72e5c", "--green": "#2fbf71", "--amber": "#f5a524", "--danger": "#f04452" },
  dark: { "--bg": "#1b1a18", "--surface": "#232220", "--card": "#2a2927", "--text": "#f4f4f6", "--muted": "#aeaca8",
    "--accent": "#ff6b8e", "--accent-text": "#ff9db4", "--green": "#5fd99a", "--amber": "#e3a23b", "--danger": "#ff6673" },
};

function colours(page) {
  return page.evaluate((names) => {
    const style = getComputedStyle(document.documentElement);
    const out = {};
    for (const n of names) out[n] = style.getPropertyValue(n).trim();
    out.theme = document.documentElement.dataset.theme;
    out.body = getComputedStyle(document.body).backgroundColor;
    return out;
  }, Object.keys(COLOURS.light));
}

const RGB = { "#f7f7f9": "rgb(247, 247, 249)", "#1b1a18": "rgb(27, 26, 24)" };

test("the colour table in both themes, system following the scheme, a stored unknown theme", async () => {
  await go("settings");
  for (const theme of ["dark", "light"]) {
    await c.page.click(`[data-theme-choice="${theme}"]`);
    const got = await colours(c.page);
    assert.deepEqual(got, { ...COLOURS[theme], theme, body: RGB[COLOURS[theme]["--bg"]] });
    await eventually(() => readConfig(c.place).settings.theme === theme, "theme " + theme + " stored");
    if (theme === "dark") for (const [name] of PAGES) {
      await go(name);
      await shot(c.page, "page-" + name + "-dark");
    }
    await go("settings");
  }
  await c.page.click('[data-theme-choice="system"]');
  for (const scheme of ["dark", "light"]) {
    await c.page.emulateMedia({ colorScheme: scheme });
    const got = await colours(c.page);
    assert.equal(got.theme, "system");
    assert.equal(got["--bg"], COLOURS[scheme]["--bg"]);
    assert.equal(got["--accent-text"], COLOURS[scheme]["--accent-text"]);
  }
  // set_settings takes any text; the page shows it as system and keeps its colours.
  await c.page.evaluate(() => window.zelto.invoke("set_settings", { patch: { theme: "blue" } }));
  await eventually(() => readConfig(c.place).settings.theme === "blue", "blue stored");
  await waitInPage(c.page, () => document.documentElement.dataset.theme === "system");
  assert.equal((await colours(c.page))["--bg"], "#f7f7f9");
  assert.equal(await c.page.getAttribute('[data-theme-choice="system"]', "aria-pressed"), "true");
});

// Every page at the smallest window and at a large one, in both themes: nothing
// reaches past the workspace's right edge or makes the page scroll sideways.
// Screenshots of each go to build/test/page-shots/ to be looked at.
test("every page at 860×620 and 1600×1000 in both themes stays within its width", async () => {
  const overflow = () => {
    const root = document.scrollingElement;
    const workspace = document.getElementById("workspace");
    const space = workspace.getBoundingClientRect();
    const out = [];
    for (const [what, box] of [["the page", root], ["the workspace", workspace]])
      if (box.scrollWidth > box.clientWidth) out.push(what + " scrolls sideways by " + (box.scrollWidth - box.clientWidth) + " px");
    const shown = document.querySelector("[data-section]:not([hidden])");
    for (const n of shown ? shown.querySelectorAll("*") : []) {
      const r = n.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || n.closest("[hidden], details:not([open]) > :not(summary)")) continue;
      if (r.left < space.left - 1 || r.right > space.right + 1)
        out.push((n.id ? "#" + n.id : n.className || n.tagName) + " spans " + Math.round(r.left) + "–" + Math.round(r.right) + " outside " + Math.round(space.left) + "–" + Math.round(space.right));
    }
    return out.slice(0, 5);
  };
  try {
    for (const [width, height] of [[860, 620], [1600, 1000]]) {
      await c.page.setViewportSize({ width, height });
      for (const theme of ["light", "dark"]) {
        await go("settings");
        await c.page.click(`[data-theme-choice="${theme}"]`);
        await waitInPage(c.page, (t) => document.documentElement.dataset.theme === t, theme);
        for (const [name] of PAGES) {
          await go(name);
          assert.deepEqual(await c.page.evaluate(overflow), [], `${name} ${theme} ${width}×${height}`);
          await shot(c.page, `page-${name}-${theme}-${width}x${height}`);
        }
      }
    }
  } finally {
    await c.page.setViewportSize({ width: 1120, height: 760 });
    await go("settings");
    await c.page.click('[data-theme-choice="system"]');
  }
});

// Each switch that names a setting, with the page that shows it.
const SWITCHES = [
  ["copy_sms_codes", "notifications"],
  ["phone_notifications", "notifications"],
  ["skip_running_apps", "notifications"],
  ["auto_accept_files", "files"],
  ["mirror_auto", "files"],
  ["sync_text", "clipboard"],
  ["sync_images", "clipboard"],
  ["send_to_phone", "clipboard"],
  ["screenshot_gallery", "clipboard"],
  ["fit_clipboard_history", "clipboard"],
  ["allow_remote_browse", "settings"],
  ["win_v_takeover", "settings"],
  ["auto_adb", "settings"],
];

async function showSwitch(key, page) {
  await go(page);
  if (key === "auto_adb") await c.page.evaluate(() => (document.querySelector("details.advanced").open = true));
  if (key === "skip_running_apps" && !readConfig(c.place).settings.phone_notifications) {
    await c.page.click('input[data-setting="phone_notifications"]');
    await eventually(() => readConfig(c.place).settings.phone_notifications === true, "notifications on");
  }
}

test("every settings switch flips its key in config.json and the next state redraws it", async () => {
  for (const [key, page] of SWITCHES) {
    await showSwitch(key, page);
    const before = readConfig(c.place).settings[key];
    assert.equal(typeof before, "boolean", key);
    const box = `input[data-setting="${key}"]`;
    assert.equal(await c.page.isChecked(box), before, key);
    const states = c.wire.events.filter((e) => e.event === "state").length;
    await c.page.click(box);
    await eventually(() => readConfig(c.place).settings[key] === !before, key + " stored");
    await eventually(() => c.wire.events.filter((e) => e.event === "state").length > states, "a state after " + key);
    assert.equal(await c.page.isChecked(box), !before, key);
    const call = await c.wire.waitForCall("set_settings", (x) => key in x.args.patch, { replied: true });
    assert.deepEqual(call.args, { patch: { [key]: !before } });
  }
});

test("a switch whose save fails is toasted and stays where the user put it", async () => {
  const blocker = join(c.place.data, "config.json.tmp");
  mkdirSync(blocker);
  try {
    await go("clipboard");
    const before = readConfig(c.place).settings.sync_images;
    await c.page.click('input[data-setting="sync_images"]');
    await c.page.waitForSelector(".toast.error");
    assert.notEqual((await c.page.textContent(".toast.error")).trim(), "");
    assert.equal(await c.page.isChecked('input[data-setting="sync_images"]'), !before);
    assert.equal(readConfig(c.place).settings.sync_images, before);
  } finally {
    rmSync(blocker, { recursive: true });
  }
});

test("autostart and Send To re-read the state after a failure", async () => {
  await go("settings");
  const config = c.place.env.XDG_CONFIG_HOME;
  const scripts = join(c.place.env.XDG_DATA_HOME, "nautilus");  // where the send-to scripts go first
  rmSync(join(config, "autostart"), { recursive: true, force: true });
  writeFileSync(join(config, "autostart"), "a file where the folder goes");
  rmSync(scripts, { recursive: true, force: true });
  writeFileSync(scripts, "a file where the folder goes");
  try {
    for (const [id, cmd] of [["autostart", "set_autostart"], ["sendto", "set_sendto"]]) {
      const reads = c.wire.callsOf("get_state").length;
      await c.page.click("#" + id);
      const call = await c.wire.waitForCall(cmd, () => true, { replied: true });
      assert.ok("error" in call.reply, cmd + " should fail: " + JSON.stringify(call.reply));
      await eventually(() => c.wire.callsOf("get_state").length > reads, "a state read after " + cmd);
      await waitInPage(c.page, (sel) => !document.querySelector(sel).checked, "#" + id);
      assert.equal(await c.page.textContent(".toast.error"), call.reply.error);
    }
  } finally {
    rmSync(join(config, "autostart"), { force: true });
    rmSync(scripts, { force: true });
  }
});

test("the hotkey sheet: the program's rule, config.json, and an empty field turning the hotkey off", async () => {
  await go("settings");
  const needs = "全局快捷键需要包含 Ctrl、Alt 或 Win（F1–F24 可以单独使用或只加 Shift）：";
  assert.equal(await c.page.textContent("#hotkey-hint"), "当前 Ctrl+Alt+Z · 按一次显示，再按一次收进托盘");
  // The stored quick hotkey was refused at start: not set, and why.
  assert.equal(await c.page.textContent("#quick-hotkey-hint"), "未设置 · " + needs + "Shift+K");
  await c.page.click("#hotkey-change");
  assert.equal(await c.page.textContent("#hotkey-title"), "呼出完整窗口的快捷键");
  assert.equal(await c.page.inputValue("#hotkey-input"), "Ctrl+Alt+Z");
  await shot(c.page, "sheet-hotkey");
  const checks = () => c.wire.callsOf("check_hotkey").length;
  // [keys, the field afterwards, the error toast or none, whether the program is asked]
  const KEYS = [
    ["Control+Alt+KeyK", "Ctrl+Alt+K", null, true],
    ["Shift+F5", "Shift+F5", null, true],
    ["Shift+KeyK", "Shift+F5", needs + "Shift+K", true], // a typed key: refused, said, the field kept
    ["Shift+Digit1", "Shift+F5", needs + "Shift+1", true],
    ["KeyK", "Shift+F5", needs + "K", true], // a plain letter: the same
    ["PrintScreen", "PrintScreen", null, true], // types nothing: may stand alone
    ["Control", "PrintScreen", null, false], // no key: ignored
    ["Meta+Shift+KeyK", "Shift+Win+K", null, true],
    ["F7", "F7", null, true],
    ["Backspace", "", null, false],
    ["Control+Alt+KeyK", "Ctrl+Alt+K", null, true],
  ];
  for (const [press, field, error, asks] of KEYS) {
    await c.page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    const before = checks();
    await c.page.keyboard.press(press);
    if (asks) {
      await eventually(() => checks() === before + 1 && c.wire.callsOf("check_hotkey")[before].reply, press + " asked");
      if (error) await c.page.waitForSelector(".toast.error");
      else await waitInPage(c.page, (f) => document.getElementById("hotkey-input").value === f, field);
    }
    assert.equal(checks(), before + (asks ? 1 : 0), press);
    assert.equal(await c.page.inputValue("#hotkey-input"), field, press);
    if (error) assert.equal(await c.page.textContent(".toast.error"), error, press);
    else assert.equal(await c.page.$(".toast.error"), null, press);
  }
  await c.page.click("#hotkey-save");
  await waitInPage(c.page, () => document.getElementById("sheet-hotkey").hidden);
  assert.equal(await c.page.textContent(".toast"), "快捷键已改为 Ctrl+Alt+K");
  await eventually(() => readConfig(c.place).settings.hotkey === "Ctrl+Alt+K", "hotkey stored");
  await waitInPage(c.page, () => document.getElementById("hotkey-hint").textContent.startsWith("当前 Ctrl+Alt+K"));

  // Escape closes without saving.
  await c.page.click("#hotkey-change");
  await c.page.keyboard.press("Shift+Digit2");
  await c.page.keyboard.press("Escape");
  await waitInPage(c.page, () => document.getElementById("sheet-hotkey").hidden);
  assert.equal(readConfig(c.place).settings.hotkey, "Ctrl+Alt+K");

  // Empty turns it off.
  await c.page.click("#hotkey-change");
  await c.page.keyboard.press("Backspace");
  await c.page.click("#hotkey-save");
  await waitInPage(c.page, () => document.getElementById("sheet-hotkey").hidden);
  assert.equal(await c.page.textContent(".toast"), "已关闭快捷键");
  await eventually(() => readConfig(c.place).settings.hotkey === "", "hotkey off");
  await waitInPage(c.page, () => document.getElementById("hotkey-hint").textContent === "未设置 · 按一次显示，再按一次收进托盘");

  // A hotkey the system refuses: toasted, the sheet stays open with the typed combination.
  c.wire.answer("set_quick_hotkey", { error: "快捷键已被占用" });
  await c.page.click("#quick-hotkey-change");
  assert.equal(await c.page.textContent("#hotkey-title"), "呼出快捷面板的快捷键");
  assert.equal(await c.page.inputValue("#hotkey-input"), ""); // the refused stored one is not set
  await c.page.keyboard.press("Control+Shift+KeyV");
  await waitInPage(c.page, () => document.getElementById("hotkey-input").value === "Ctrl+Shift+V");
  await c.page.click("#hotkey-save");
  await c.page.waitForSelector(".toast.error");
  assert.equal(await c.page.textContent(".toast.error"), "快捷键已被占用");
  assert.equal(await c.page.isHidden("#sheet-hotkey"), false);
  assert.equal(await c.page.inputValue("#hotkey-input"), "Ctrl+Shift+V");
  await c.page.click("#hotkey-cancel");
  c.wire.passThrough("set_quick_hotkey");
});

test("the app-notification sheet lists the muted app and unmutes it", async () => {
  await showSwitch("skip_running_apps", "notifications");
  await c.page.click("#open-app-notifs");
  await c.page.waitForSelector("#apps-list .app-row");
  const rows = await c.page.$$eval("#apps-list .app-row", (rs) => rs.map((r) => ({
    text: Array.from(r.querySelectorAll(".row-title, .row-sub")).map((n) => n.textContent),
    on: r.querySelector("input").checked,
  })));
  assert.deepEqual(rows, [{ text: ["com.tencent.mm", "com.tencent.mm"], on: false }]);
  await shot(c.page, "sheet-app-notifications");
  await c.page.click("#apps-list .app-row input");
  await eventually(() => readConfig(c.place).settings.muted_apps.length === 0, "unmuted");
  assert.deepEqual(c.wire.callsOf("set_app_muted").map((x) => x.args), [{ pkg: "com.tencent.mm", muted: false }]);
  await c.page.click("#apps-done");
  assert.equal(await c.page.isHidden("#sheet-apps"), true);
});

test("the update badge after 3 s of page clock, a real install error, progress in both forms", async () => {
  await go("settings");
  // The page clock stands still: nothing was checked yet.
  assert.equal(await c.page.isHidden("#update-badge"), true);
  assert.equal(await c.page.textContent("#update-button"), "检查更新");
  await c.page.clock.runFor(3000);
  const check = await c.wire.waitForCall("check_update", () => true, { replied: true });
  assert.deepEqual(check.reply, { value: { current: "0.6.14", latest: "0.7.0", newer: true } });
  await waitInPage(c.page, () => !document.getElementById("update-badge").hidden);
  assert.equal(await c.page.textContent("#update-badge"), "有新版本 v0.7.0");
  assert.equal(await c.page.textContent("#update-button"), "更新到 v0.7.0");
  assert.equal(await c.page.textContent("#version-line"), "v0.6.14 · 有新版本 v0.7.0");
  await shot(c.page, "update-badge");

  // The served file does not match its checksum: the real error resets bar and button.
  await c.page.click("#update-button");
  const install = await c.wire.waitForCall("install_update", () => true, { replied: true });
  assert.deepEqual(install.args, { version: "0.7.0" });
  assert.ok("error" in install.reply, JSON.stringify(install.reply));
  await waitInPage(c.page, () => document.getElementById("update-bar").hidden);
  assert.equal(await c.page.textContent(".toast.error"), install.reply.error);
  assert.equal(await c.page.textContent("#update-button"), "更新到 v0.7.0");
  assert.equal(await c.page.isEnabled("#update-badge"), true);

  // Progress while the install is held (a successful one would end the program).
  c.wire.hold("install_update");
  await c.page.click("#update-badge");
  assert.equal(await confirmInPage(c.page), "下载并安装 v0.7.0？完成后 Zelto 会自动重启。");
  await c.wire.waitForCall("install_update", (x) => x.scripted);
  assert.equal(await c.page.textContent("#update-button"), "正在下载…");
  assert.equal(await c.page.isDisabled("#update-badge"), true);
  for (const [progress, text, width] of [[{ done: 512, total: 1024 }, "正在下载 50%", "50%"], [{ done: 1572864, total: 0 }, "正在下载 1.5 MB", "50%"]]) {
    c.wire.emit("updateProgress", progress);
    await waitInPage(c.page, (t) => document.getElementById("update-button").textContent === t, text);
    assert.equal(await c.page.textContent("#update-badge"), text);
    assert.equal(await c.page.evaluate(() => document.getElementById("update-fill").style.width), width);
  }
  c.wire.release("install_update", { error: "下载失败" });
  await waitInPage(c.page, () => document.getElementById("update-bar").hidden);
  assert.equal(await c.page.textContent("#update-button"), "更新到 v0.7.0");
  c.wire.passThrough("install_update");
});

test("diagnostics are copied to the clipboard, or shown in a prompt when the write is refused", async () => {
  await c.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(c.url).origin });
  await go("cloud");
  await c.page.waitForSelector("#cloud-body:not([hidden])");
  const from = c.wire.seq();
  await c.page.click("#copy-diagnostics");
  const call = await c.wire.waitForCall("diagnostics_text", () => true, { replied: true, after: from });
  await waitInPage(c.page, () => document.querySelector(".toast") && document.querySelector(".toast").textContent === "诊断日志已复制");
  assert.equal(await c.page.evaluate(() => navigator.clipboard.readText()), call.reply.value);
  assert.match(call.reply.value, /^Zelto 0\.6\.14 · linux\n/);

  await c.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
  });
  const dialog = new Promise((resolve) => c.page.once("dialog", (d) => {
    resolve({ type: d.type(), message: d.message(), value: d.defaultValue() });
    d.dismiss();
  }));
  await c.page.click("#copy-diagnostics");
  const shown = await dialog;
  assert.deepEqual([shown.type, shown.message], ["prompt", "复制下面的诊断日志："]);
  assert.match(shown.value, /^Zelto 0\.6\.14 · linux\n/);
});

test("the AI key field: keeping or clearing a key is offered only while one is stored", async () => {
  await go("ai");
  const keyUi = () => c.page.evaluate(() => ({ placeholder: document.getElementById("ai-key").placeholder, clear: !document.getElementById("ai-clear-key").disabled }));
  const waitKeyUi = (want) => waitInPage(c.page, (w) => document.getElementById("ai-key").placeholder === w.placeholder && document.getElementById("ai-clear-key").disabled === !w.clear, want);
  const none = { placeholder: "输入 API Key", clear: false };
  const stored = { placeholder: "留空保持当前 Key", clear: true };
  assert.equal((await c.page.evaluate(() => window.zelto.invoke("ai_status"))).keySet, false);
  assert.deepEqual(await keyUi(), none);
  await c.page.selectOption("#ai-provider", "deepseek");
  await c.page.fill("#ai-key", "sk-test-key");
  await c.page.click("#ai-save");
  await waitKeyUi(stored);
  assert.equal((await c.page.evaluate(() => window.zelto.invoke("ai_status"))).keySet, true);
  await c.page.click("#ai-clear-key");
  await waitKeyUi(none);
  assert.equal((await c.page.evaluate(() => window.zelto.invoke("ai_status"))).keySet, false);
});
