// The add-device sheet's set-up tabs against the running program with the
// adb stand-in first on PATH: the USB flow from "allow debugging" to the
// started service, the Wi-Fi flow from the QR the page shows (read back with
// zbarimg) through adb's pairing prompt to the started service, a tab switch
// that stops a flow, the install tab's QR and a missing adb.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { renameSync } from "node:fs";
import { join } from "node:path";
import { openCentre, waitInPage, eventually, shot } from "./harness.mjs";
import { toolStandIns, devicesOutput } from "./support/tools.mjs";
import { recordToasts, waitToastText, toastCount } from "./support/toasts.mjs";

let c, tools;

const APP = "app.kelvornad";
const installedCheck = (serial) => ["-s", serial, "shell", "dumpsys package " + APP + " | grep versionName="];
const reverse = (serial) => ["-s", serial, "reverse", "tcp:53317", "tcp:53317"];
const grant = (serial) => ["-s", serial, "shell", "pm grant " + APP + " android.permission.WRITE_SECURE_SETTINGS"];
const installed = (serial) => ({ argv: installedCheck(serial), out: "    versionName=2.1.0\n", code: 0 });
const MISSING_ADB = "找不到 adb。请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。";
const DAEMON = /^p=\$\(pm path app\.kelvornad .*app\.kelvornad\.daemon\.Main --pair '(kelvornad:\/\/pair\?[^']+)' <\/dev\/null >\/dev\/null 2>&1 &$/;

before(async () => {
  c = await openCentre({
    prepare: (place) => {
      tools = toolStandIns(join(place.root, "tools"));
      place.env.PATH = place.env.PATH.replace(":", ":" + tools.folder + ":");
      Object.assign(place.env, { ANDROID_HOME: "", ANDROID_SDK_ROOT: "", LOCALAPPDATA: "" });
    },
  });
  await recordToasts(c.page);
});

after(async () => {
  if (c) await c.close();
});

beforeEach(async () => {
  if (await c.page.isVisible("#sheet-add")) await c.page.click("#add-close");
});

const setupText = () => c.page.textContent("#setup-text");
const argvs = () => tools.runs().map((r) => r.argv);

async function openTab(tab) {
  await c.page.click("#add-device");
  await waitInPage(c.page, () => !document.getElementById("sheet-add").hidden);
  await c.page.click(`#add-tabs [data-tab="${tab}"]`);
}

// The daemon start of a run list: its pairing link, checked against the program's own QR link.
function daemonLink(runs, serial) {
  const start = runs.find((a) => a[0] === "-s" && a[1] === serial && DAEMON.test(a[3] || ""));
  assert.ok(start, JSON.stringify(runs));
  return DAEMON.exec(start[3])[1];
}

test("USB: allow debugging, then the service starts with the port reversed and a pairing link", async () => {
  tools.rules([
    { argv: ["devices"], seq: [
      { out: devicesOutput([]) },
      { out: devicesOutput([["R58M123", "unauthorized"]]) },
      { out: devicesOutput([["emulator-5554", "device"], ["10.0.0.5:5555", "device"], ["R58M123", "device"]]) },
    ] },
    installed("R58M123"),
  ]);
  await openTab("usb");
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "等待手机通过 USB 连接…");
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "请在手机上点「允许 USB 调试」");
  await shot(c.page, "sheet-add-usb-allow");
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "手机服务已启动，正在配对…");
  assert.ok((await c.page.getAttribute("#setup-status", "class")).includes("stage-waiting"));
  const runs = argvs().filter((a) => a[0] !== "devices");
  // The USB phone is chosen over the emulator; a network serial is no USB phone.
  assert.deepEqual(runs.slice(0, 3), [installedCheck("R58M123"), reverse("R58M123"), grant("R58M123")]);
  assert.equal(runs.length, 4);
  assert.match(daemonLink(runs, "R58M123"), /^kelvornad:\/\/pair\?v=1&h=.*127\.0\.0\.1&p=53317&/);
  for (const r of tools.runs()) assert.equal(r.fds["0"], "/dev/null");
  await c.page.click("#add-close");
});

test("USB: leaving the tab stops the flow", async () => {
  tools.rules([{ argv: ["devices"], out: devicesOutput([]) }]);
  const before = tools.runs().length;
  await openTab("usb");
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "等待手机通过 USB 连接…");
  await c.page.click('#add-tabs [data-tab="app"]');
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "等待手机 App 扫码…");
  // One poll may be under way when the flow is cancelled; after it nothing more.
  const settled = tools.runs().length + 1;
  await new Promise((r) => setTimeout(r, 3000));
  assert.ok(tools.runs().length <= settled, "adb still polled after the tab was left");
  assert.ok(tools.runs().length > before);
  assert.equal(await setupText(), "等待手机 App 扫码…");
  await c.page.click("#add-close");
});

function zbar(file) {
  return new Promise((resolveText, reject) => {
    execFile("zbarimg", ["-q", "--raw", file], { timeout: 30000 }, (err, out) => (err ? reject(err) : resolveText(out.trim())));
  });
}

test("Wi-Fi: the phone that scanned the QR is paired through adb's prompt and its service started", async () => {
  tools.rules([{ argv: ["mdns", "services"], out: "List of discovered mdns services\n" }]);
  const mark = tools.runs().length;
  await openTab("wifi");
  await waitInPage(c.page, () => (document.getElementById("qr-wifi").getAttribute("src") || "").startsWith("data:image/svg+xml;base64,"));
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "等待手机扫码…");
  await waitInPage(c.page, () => document.getElementById("qr-wifi").complete);
  const png = join(c.place.root, "qr-wifi.png");
  await c.page.locator("#qr-wifi").screenshot({ path: png });
  const wifi = await zbar(png);
  const m = /^WIFI:T:ADB;S:(kelvornad-[^;]+);P:([^;]+);;$/.exec(wifi);
  assert.ok(m, wifi);
  const [, service, password] = m;
  await eventually(() => argvs().slice(mark).some((a) => a[0] === "start-server"), "adb start-server");
  await eventually(() => argvs().slice(mark).some((a) => a[0] === "mdns"), "a discovery poll");

  // The phone appears under the QR's service name, takes the password and connects.
  tools.rules([
    { argv: ["mdns", "services"], out: "List of discovered mdns services\n" + service + "\t_adb-tls-pairing._tcp\t127.0.0.1:37001\n" },
    { argv: ["pair", "127.0.0.1:37001"], stdin: password + "\n", out: "Enter pairing code: Successfully paired to 127.0.0.1:37001 [guid=adb-X]\n" },
    { argv: ["devices"], out: devicesOutput([["127.0.0.1:40123", "device"]]) },
    installed("127.0.0.1:40123"),
  ]);
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "手机服务已启动，正在配对…", undefined, 60000);
  const runs = tools.runs().slice(mark);
  const pair = runs.find((r) => r.argv[0] === "pair");
  assert.deepEqual(pair.argv, ["pair", "127.0.0.1:37001"]);
  assert.equal(pair.stdin, password + "\n");
  for (const r of runs) assert.ok(!r.argv.join(" ").includes(password), "the password in adb's arguments");
  const after = runs.map((r) => r.argv).filter((a) => a[0] === "-s");
  assert.deepEqual(after.slice(0, 2), [installedCheck("127.0.0.1:40123"), grant("127.0.0.1:40123")]);
  daemonLink(after, "127.0.0.1:40123");
  await c.page.click("#add-close");
});

test("install: the QR of the update page and the app's file name", async () => {
  await openTab("install");
  await waitInPage(c.page, () => (document.getElementById("qr-install").getAttribute("src") || "").startsWith("data:image/svg+xml;base64,"));
  assert.match(await c.page.textContent("#apk-name-1"), /^Zelto-\d+\.\d+\.\d+.*\.apk$/);
  assert.equal(await c.page.textContent("#apk-name-2"), await c.page.textContent("#apk-name-1"));
  await waitInPage(c.page, () => document.getElementById("qr-install").complete);
  const png = join(c.place.root, "qr-install.png");
  await c.page.locator("#qr-install").screenshot({ path: png });
  // Without an update answer the QR leads to the update address itself.
  assert.equal(await zbar(png), c.place.env.ZELTO_API_BASE + "/v1/update");
  await shot(c.page, "sheet-add-install-live");
  await c.page.click("#add-close");
});

test("without adb the Wi-Fi and USB tabs toast the program's error", async () => {
  renameSync(join(tools.folder, "adb"), join(tools.folder, "adb.off"));
  try {
    for (const tab of ["wifi", "usb"]) {
      const since = await toastCount(c.page);
      await openTab(tab);
      await waitToastText(c.page, MISSING_ADB, { error: true, since });
      // The Wi-Fi tab's box says it in place of the code.
      if (tab === "wifi") {
        assert.equal(await c.page.isHidden("#qr-wifi"), true);
        assert.equal(await c.page.textContent("#qr-wifi ~ .qr-why"), MISSING_ADB);
      }
      await c.page.click("#add-close");
    }
  } finally {
    renameSync(join(tools.folder, "adb.off"), join(tools.folder, "adb"));
  }
});
