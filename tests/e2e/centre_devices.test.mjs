// The management centre with test peers on 127.0.0.1: pairing by the QR the
// app tab shows and by code, device rows and the Home status, the sync switch,
// stopping the phone service, aliases, received files, failed transfers and
// dropped files. The double answers only the commands not built yet and the
// events a test sends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { openCentre, readConfig, eventually, waitInPage, shot } from "./harness.mjs";
import { peer, peerRun } from "./support/peer.js";
import { confirmInPage } from "./support/confirm.mjs";

let c;
const running = [];

before(async () => {
  c = await openCentre({
    clock: { time: new Date("2026-03-10T12:00:00+08:00") },
  });
  await c.page.evaluate(() => window.zelto.invoke("set_settings", { patch: { auto_accept_files: true } }));
});

after(async () => {
  for (const p of running) await p.stop();
  if (c) await c.close();
});

function identity(name) {
  return join(c.place.root, name + ".json");
}

function rows(page) {
  return page.$$eval("#device-list .row.device", (rs) => rs.map((r) => ({
    id: r.dataset.id,
    name: r.querySelector(".device-name").textContent,
    tags: Array.from(r.querySelectorAll(".row-title .tag")).map((t) => t.textContent),
    status: r.querySelector(".device-status").textContent,
    on: r.querySelector(".dot").classList.contains("on"),
    buttons: Array.from(r.querySelectorAll("button")).map((b) => b.textContent + (b.disabled ? " (off)" : "")),
  })));
}

function home(page) {
  return page.evaluate(() => ({
    dot: document.getElementById("home-dot").className,
    label: document.getElementById("home-label").textContent,
    title: document.getElementById("home-title").textContent,
    sub: document.getElementById("home-sub").textContent,
  }));
}

async function go(name) {
  await c.page.click(`.nav-item[data-page="${name}"]`);
}

// A live session of the paired phone, started again when the last one ended
// (a second connection of the same peer may replace it).
let session = null;
async function phoneOnline() {
  const online = async () => (await stateOf()).peers.some((p) => p.model === "小米 13" && p.connected);
  const alive = session && session.child.exitCode === null && session.child.signalCode === null;
  if (!alive || !(await online())) {
    if (session) await session.stop();
    session = peer(["connect", "--identity", identity("phone")]);
    running.push(session);
  }
  await eventually(online, "the phone online", 60000);
  // The page's own view, from its state reads and events.
  await waitInPage(c.page, () => document.getElementById("badge-devices").textContent !== "0", undefined, 60000);
  return session;
}

async function stateOf() {
  return c.page.evaluate(() => window.zelto.invoke("get_state"));
}

test("with nothing paired: the Home block, no sync switch, no devices", async () => {
  assert.deepEqual(await home(c.page), { dot: "dot big off", label: "未配对", title: "还没有配对的设备", sub: "点「添加设备」，可配对新电脑或手机" });
  assert.equal(await c.page.isHidden("#sync-switch"), true);
  await go("devices");
  assert.equal(await c.page.textContent("#device-list"), "没有设备");
  await go("home");
  await c.page.setViewportSize({ width: 860, height: 620 });
  await shot(c.page, "home-860x620-empty");
  await c.page.setViewportSize({ width: 1120, height: 760 });
});

test("a peer pairs with the URI of the QR the app tab shows", async () => {
  await c.page.click("#add-device");
  const qr = await c.wire.waitForCall("pairing_qr", () => true, { replied: true });
  await waitInPage(c.page, () => (document.getElementById("qr-app").getAttribute("src") || "").startsWith("data:image/svg+xml;base64,"));
  const src = await c.page.getAttribute("#qr-app", "src");
  assert.equal(Buffer.from(src.split(",")[1], "base64").toString("utf8"), qr.reply.value.svg);
  assert.equal(await c.page.textContent("#setup-text"), "等待手机 App 扫码…");
  await shot(c.page, "sheet-add-app");

  await peerRun(["pair", "--uri", qr.reply.value.uri, "--host", "127.0.0.1", "--identity", identity("phone"), "--name", "小米 13"]);
  await waitInPage(c.page, () => document.getElementById("setup-text").textContent === "已与「小米 13」配对");
  assert.equal(await c.page.isHidden("#sheet-add"), false);
  await c.page.clock.runFor(1499);
  assert.equal(await c.page.isHidden("#sheet-add"), false);
  await c.page.clock.runFor(1);
  await waitInPage(c.page, () => document.getElementById("sheet-add").hidden);
  // Closing stops discovery and any set-up flow.
  assert.deepEqual(c.wire.callsOf("lan_discover").at(-1).args, { enable: false });
  assert.ok(c.wire.callsOf("setup_cancel").length >= 2);
  assert.ok(c.wire.callsOf("hotspot_stop").length >= 1);

  // The device comes online; the sync switch appears and pauses.
  await phoneOnline();
  await go("devices");
  await waitInPage(c.page, () => {
    const r = document.querySelector("#device-list .row.device");
    return r && r.querySelector(".dot").classList.contains("on");
  });
  const state = await stateOf();
  const addr = state.peers[0].addr;
  assert.deepEqual(await rows(c.page), [{
    id: state.peers[0].id, name: "小米 13", tags: [], status: "手机 · 在线 · " + addr, on: true,
    buttons: ["发送文件", "停止手机服务", "备注", "取消配对"],
  }]);
  await go("home");
  assert.deepEqual(await home(c.page), { dot: "dot big on", label: "已连接 · " + addr, title: "小米 13", sub: "复制的文字和图片会自动出现在另一端" });
  assert.equal(await c.page.textContent("#badge-devices"), "1");
  assert.equal(await c.page.isVisible("#sync-switch"), true);
  assert.equal(await c.page.textContent("#sync-label"), "同步已开启");
  await c.page.click("#sync-switch .switch");
  const pause = await c.wire.waitForCall("set_paused", () => true, { replied: true });
  assert.deepEqual(pause.args, { paused: true, minutes: null });
  await waitInPage(c.page, () => document.getElementById("home-sub").textContent === "同步已暂停，点右上角恢复");
  assert.equal(await c.page.textContent("#sync-label"), "同步已暂停");
  assert.equal(await c.page.textContent("#m-sync"), "暂停");
  await c.page.click("#sync-switch .switch");
  await waitInPage(c.page, () => document.getElementById("sync-label").textContent === "同步已开启");
  // A pause of 5 minutes (the tray's item) shows the time left, counting down.
  await c.page.evaluate(() => window.zelto.invoke("set_paused", { paused: true, minutes: 5 }));
  await waitInPage(c.page, () => document.getElementById("sync-label").textContent === "同步已暂停 · 还剩 5:00");
  await c.page.clock.runFor(61000);
  assert.equal(await c.page.textContent("#sync-label"), "同步已暂停 · 还剩 3:59");
  await shot(c.page, "home-paused-5-minutes");
  await c.page.click("#sync-switch .switch");
  await waitInPage(c.page, () => document.getElementById("sync-label").textContent === "同步已开启");
  await c.page.clock.runFor(2000);
  assert.equal(await c.page.textContent("#sync-label"), "同步已开启");
  await shot(c.page, "home-phone-online");
  await c.page.setViewportSize({ width: 860, height: 620 });
  await shot(c.page, "home-860x620");
  await c.page.setViewportSize({ width: 1120, height: 760 });
});

test("an alias shows with the model as a tag; an empty one shows the name again", async () => {
  await go("devices");
  const id = (await stateOf()).peers[0].id;
  for (const [alias, name, tags] of [["我的手机", "我的手机", ["小米 13"]], ["", "小米 13", []]]) {
    await c.page.click(`#device-list .row[data-id="${id}"] button:has-text("备注")`);
    assert.equal(await c.page.textContent("#alias-hint"), "型号：小米 13。留空则显示型号。");
    assert.equal(await c.page.getAttribute("#alias-input", "placeholder"), "小米 13");
    await c.page.fill("#alias-input", alias);
    if (alias) await shot(c.page, "sheet-alias");
    await c.page.click("#alias-save");
    assert.deepEqual(c.wire.callsOf("set_alias").at(-1).args, { id, alias });
    await waitInPage(c.page, (n) => document.querySelector("#device-list .device-name").textContent === n, name);
    assert.deepEqual((await rows(c.page))[0].tags, tags);
  }
});

test("a received file: progress, the done row that opens the folder, the toast", async () => {
  const file = join(c.place.root, "报告.bin");
  writeFileSync(file, Buffer.alloc(3 * 1024 * 1024, 7));
  await go("files");
  await peerRun(["send-file", file, "--identity", identity("phone"), "--timeout", "60000"]);
  await c.wire.waitForEvent("engine", (p) => p && p.type === "fileProgress" && p.name === "报告.bin");
  await waitInPage(c.page, () => {
    const r = document.querySelector("#transfer-list .row.transfer");
    return r && r.querySelector(".transfer-line").textContent === "已收到 · 点击打开文件夹";
  });
  assert.equal(await c.page.textContent("#transfer-list .row-title"), "报告.bin");
  assert.equal(await c.page.textContent(".toast"), "收到文件：报告.bin");
  assert.equal(await c.page.textContent("#badge-files"), "1");
  await c.page.click("#transfer-list .row.transfer.clickable");
  const state = await stateOf();
  await eventually(() => c.place.xdgOpened().includes(state.downloadDir), "xdg-open of " + state.downloadDir);
  assert.equal(readFileSync(join(state.downloadDir, "报告.bin")).length, 3 * 1024 * 1024);
});

test("a progress row with its bar; 清除 keeps running rows", async () => {
  await go("files");
  c.wire.emit("engine", { type: "fileProgress", id: "run-1", name: "大文件.iso", done: 1536, total: 3072, incoming: false });
  await waitInPage(c.page, () => !!document.querySelector('#transfer-list .row[data-id="run-1"]'));
  const row = await c.page.$eval('#transfer-list .row[data-id="run-1"]', (r) => ({
    line: r.querySelector(".transfer-line").textContent,
    bar: r.querySelector(".progress-fill").style.width,
  }));
  assert.deepEqual(row, { line: "发送中 · 1.5 KB / 3.0 KB", bar: "50%" });
  await shot(c.page, "files-transfers");
  await c.page.click("#transfers-clear");
  await c.wire.waitForCall("transfers_clear", () => true, { replied: true });
  await waitInPage(c.page, () => document.querySelectorAll("#transfer-list .row").length === 1);
  assert.equal(await c.page.getAttribute("#transfer-list .row", "data-id"), "run-1");
});

test("a fileFailed replaces its row, keeps its direction and toasts", async () => {
  await go("files");
  c.wire.emit("engine", { type: "fileProgress", id: "in-1", name: "照片.zip", done: 1, total: 10, incoming: true });
  await waitInPage(c.page, () => !!document.querySelector('#transfer-list .row[data-id="in-1"]'));
  c.wire.emit("engine", { type: "fileFailed", id: "in-1", name: "照片.zip", reason: "对方取消了传输" });
  await waitInPage(c.page, () => !!document.querySelector('#transfer-list .row.failed[data-id="in-1"]'));
  assert.equal(await c.page.$$eval('#transfer-list .row[data-id="in-1"]', (r) => r.length), 1);
  assert.equal(await c.page.textContent('#transfer-list .row[data-id="in-1"] .transfer-line'), "收到失败 · 对方取消了传输");
  assert.equal(await c.page.textContent(".toast.error"), "照片.zip：对方取消了传输");
  // An event without a type, or null, changes nothing.
  const before = await c.page.innerHTML("#transfer-list");
  c.wire.emit("engine", null);
  c.wire.emit("engine", { id: "in-1" });
  c.wire.emit("engine", { type: "fileDone", id: "in-1", name: "照片.zip", incoming: true });
  await waitInPage(c.page, () => document.querySelector('#transfer-list .row[data-id="in-1"] .transfer-line').textContent.startsWith("已收到"));
  assert.notEqual(before, await c.page.innerHTML("#transfer-list"));
});

// A file the phone sends that this PC cannot store (here: a name longer than
// the disk takes) is refused to the phone, and the user at this PC is told:
// a received file's failure in 传输 with the cause in the program's words,
// the system's text as the detail, and a toast.
test("a received file this PC cannot store shows in 传输 with its cause", async () => {
  const file = join(c.place.root, "short.bin");
  writeFileSync(file, "x");
  const long = "长".repeat(100) + ".bin";
  await go("files");
  const sent = peer(["send-file", file, "--offer-name", long, "--identity", identity("phone"), "--timeout", "60000"]);
  assert.notEqual((await sent.ended).code, 0);
  const failed = (await c.wire.waitForEvent("engine", (p) => p && p.type === "fileFailed" && p.name === long)).payload;
  assert.deepEqual({ reason: failed.reason, detail: failed.detail, incoming: failed.incoming },
    { reason: "无法写入：名称太长", detail: "File name too long (os error 36)", incoming: true });
  const row = '#transfer-list .row.failed[data-id="' + failed.id + '"]';
  await waitInPage(c.page, (r) => !!document.querySelector(r), row);
  assert.equal(await c.page.textContent(row + " .row-title"), long);
  assert.equal(await c.page.textContent(row + " .transfer-line"), "收到失败 · 无法写入：名称太长");
  assert.equal(await c.page.getAttribute(row + " .transfer-line", "title"), "File name too long (os error 36)");
  await waitInPage(c.page, (n) => Array.from(document.querySelectorAll(".toast.error")).some((t) =>
    t.querySelector(".toast-text") && t.querySelector(".toast-text").textContent === n + "：无法写入：名称太长" &&
    t.querySelector(".toast-detail").textContent === "File name too long (os error 36)"), long);
  await shot(c.page, "files-received-failed");
  // A page opened later reads it as a received file too.
  const listed = (await stateOf()).transfers.find((t) => t.id === failed.id);
  assert.deepEqual({ type: listed.type, reason: listed.reason, incoming: listed.incoming },
    { type: "fileFailed", reason: "无法写入：名称太长", incoming: true });
});

test("files dropped on the window with a peer online are sent", async () => {
  await phoneOnline();
  const file = join(c.place.root, "拖放.txt");
  writeFileSync(file, "dropped");
  c.wire.emit("window:drag-enter", {});
  await waitInPage(c.page, () => !document.getElementById("drop-overlay").hidden);
  assert.equal(await c.page.textContent("#drop-overlay"), "松开即可发送到其他设备");
  await shot(c.page, "drop-overlay");
  c.wire.emit("window:drag-leave", {});
  await waitInPage(c.page, () => document.getElementById("drop-overlay").hidden);
  c.wire.emit("window:drag-enter", {});
  // The window hands drops over by their host paths.
  c.wire.emit("window:drop", { paths: [file] });
  const send = await c.wire.waitForCall("send_paths", () => true, { replied: true });
  assert.deepEqual(send.args, { peer: null, paths: [file] });
  assert.ok("value" in send.reply, JSON.stringify(send.reply));
  await waitInPage(c.page, () => document.querySelector(".toast") && document.querySelector(".toast").textContent === "正在发送 1 个文件");
  assert.equal(await c.page.isHidden("#drop-overlay"), true);
});

test("stopping the phone service reaches the peer", async () => {
  const live = await phoneOnline();
  await go("devices");
  await waitInPage(c.page, () => !!Array.from(document.querySelectorAll("#device-list button")).find((b) => b.textContent === "停止手机服务"));
  await c.page.click('#device-list button:has-text("停止手机服务")');
  assert.equal(await confirmInPage(c.page), "停止「小米 13」上的 Zelto 服务？之后需要在手机上或用数据线重新启动。");
  const call = await c.wire.waitForCall("stop_phone_service", () => true, { replied: true });
  assert.ok("value" in call.reply, JSON.stringify(call.reply));
  await eventually(() => live.out().includes("service.stop"), "service.stop at the peer");
});

test("pair requests by code: the code shown, 接受 pairs, 拒绝 refuses, one after the other", async () => {
  const shown = peer(["pair-code", "--host", "127.0.0.1", "--identity", identity("pc1"), "--name", "书房电脑", "--platform", "windows", "--timeout", "60000"]);
  running.push(shown);
  await waitInPage(c.page, () => !document.getElementById("sheet-pair").hidden, undefined, 60000);
  // A second request from the same address while the first waits is refused at once.
  const early = peer(["pair-code", "--host", "127.0.0.1", "--identity", identity("same-address"), "--name", "同一地址", "--timeout", "60000"]);
  running.push(early);
  assert.notEqual((await early.ended).code, 0);
  assert.equal((await stateOf()).pairRequests.length, 1);
  assert.equal(await c.page.textContent("#pair-title"), "「书房电脑」请求配对");
  const code = await c.page.textContent("#pair-code");
  await eventually(() => shown.out().includes("code: "), "the peer's code");
  assert.equal(/code: (\S+)/.exec(shown.out())[1], code);
  await shot(c.page, "sheet-pair");
  await c.page.click("#pair-refuse");
  const refused = await shown.ended;
  assert.notEqual(refused.code, 0);
  // The next request, once the first is answered, is shown in its turn.
  const other = peer(["pair-code", "--host", "127.0.0.1", "--identity", identity("pc2"), "--name", "<img src=x onerror=alert(1)>", "--timeout", "60000"]);
  running.push(other);
  await waitInPage(c.page, () => !document.getElementById("sheet-pair").hidden, undefined, 60000);
  assert.equal(await c.page.textContent("#pair-title"), "「<img src=x onerror=alert(1)>」请求配对");
  assert.equal(await c.page.$$eval("#sheet-pair img", (i) => i.length), 0);
  await eventually(() => other.out().includes("code: "), "the second code");
  assert.equal(/code: (\S+)/.exec(other.out())[1], await c.page.textContent("#pair-code"));
  await c.page.click("#pair-accept");
  const accepted = await other.ended;
  assert.equal(accepted.code, 0, accepted.err);
  const calls = c.wire.callsOf("answer_pair").map((x) => x.args.accept);
  assert.deepEqual(calls, [false, true]);
  await waitInPage(c.page, () => document.getElementById("sheet-pair").hidden);
});

test("a pair request whose requester leaves takes its prompt with it", async () => {
  const leaving = peer(["pair-code", "--host", "127.0.0.1", "--identity", identity("leaves"), "--name", "走开的电脑", "--platform", "windows", "--timeout", "60000"]);
  running.push(leaving);
  await waitInPage(c.page, () => !document.getElementById("sheet-pair").hidden &&
    document.getElementById("pair-title").textContent === "「走开的电脑」请求配对", undefined, 60000);
  await eventually(() => leaving.out().includes("code: "), "the peer's code");
  await leaving.stop();
  await waitInPage(c.page, () => document.getElementById("sheet-pair").hidden, undefined, 30000);
  await waitInPage(c.page, () => Array.from(document.querySelectorAll(".toast")).some((t) => t.textContent === "对方已取消配对"));
  assert.deepEqual((await stateOf()).pairRequests, []);
  assert.equal(c.wire.callsOf("answer_pair").length, 2);  // the two answered in the test before
});

test("device rows as a table: offline, PC, Quillfen only, key mismatch, a name that looks like markup", async () => {
  // Pair the rest: a PC and a file-browsing app.
  const qr = (await c.page.evaluate(() => window.zelto.invoke("pairing_qr"))).uri;
  await peerRun(["pair", "--uri", qr, "--host", "127.0.0.1", "--identity", identity("pc3"), "--name", "工作站", "--platform", "windows"]);
  const qr2 = (await c.page.evaluate(() => window.zelto.invoke("pairing_qr"))).uri;
  await peerRun(["pair", "--uri", qr2, "--host", "127.0.0.1", "--identity", identity("quill"), "--name", "Q 平板", "--app", "quillfen"]);
  // The phone goes offline; the PC learns of a key mismatch through its event.
  for (const p of running) if (p.child.spawnargs.includes(identity("phone"))) await p.stop();
  const pcSession = peer(["connect", "--identity", identity("pc3")]);
  const quillSession = peer(["connect", "--identity", identity("quill")]);
  running.push(pcSession, quillSession);
  await go("devices");
  await waitInPage(c.page, () => document.querySelectorAll("#device-list .dot.on").length === 2, undefined, 60000);
  await eventually(async () => !(await stateOf()).peers.find((p) => p.model === "小米 13").connected, "the phone offline");
  const state = await stateOf();
  const byName = Object.fromEntries(state.peers.map((p) => [p.model, p]));
  const table = Object.fromEntries((await rows(c.page)).map((r) => [r.name, r]));
  assert.deepEqual(table["工作站"], { id: byName["工作站"].id, name: "工作站", tags: [], status: "电脑 · 在线 · " + byName["工作站"].addr, on: true,
    buttons: ["发送文件", "备注", "取消配对"] });
  assert.deepEqual(table["Q 平板"], { id: byName["Q 平板"].id, name: "Q 平板", tags: ["Quillfen"], status: "在线 · 只能浏览电脑文件 · " + byName["Q 平板"].addr,
    on: true, buttons: ["发送文件 (off)", "备注", "取消配对"] });
  const phoneAddr = byName["小米 13"].addr;
  assert.deepEqual(table["小米 13"], { id: byName["小米 13"].id, name: "小米 13", tags: [], status: "离线" + (phoneAddr ? " · " + phoneAddr : ""), on: false,
    buttons: ["备注", "取消配对"] });
  // A key mismatch of the phone: the error toast, a state read, and its row without the address.
  const reads = c.wire.callsOf("get_state").length;
  c.wire.answer("get_state", { value: { ...state, peers: state.peers.map((p) => (p.model === "小米 13" ? { ...p, keyMismatch: true } : p)) } });
  c.wire.emit("engine", { type: "keyMismatch", id: byName["小米 13"].id, name: "小米 13" });
  await waitInPage(c.page, () => Array.from(document.querySelectorAll(".device-status")).some((s) => s.textContent === "配对信息不一致，请取消配对后重新连接"));
  assert.equal(await c.page.textContent(".toast.error"), "「小米 13」的配对信息不一致，请重新配对");
  assert.ok(c.wire.callsOf("get_state").length > reads);
  c.wire.passThrough("get_state");
  // A peer's name is text, never markup: no element came from it.
  const xss = table["<img src=x onerror=alert(1)>"];
  assert.ok(xss, "the markup-named peer is listed");
  const xssAddr = byName["<img src=x onerror=alert(1)>"].addr;
  assert.equal(xss.status, "离线" + (xssAddr ? " · " + xssAddr : ""));
  assert.equal(await c.page.$$eval("#device-list img", (i) => i.length), 0);
  await shot(c.page, "devices-table");
  await go("home");
  const h = await home(c.page);
  assert.equal(h.label, "已连接 2 台设备");
  assert.equal(h.sub, "电脑之间会自动同步剪贴板；点设备旁的「发送文件」可定向发送");
  assert.deepEqual(h.title.split("、").sort(), ["Q 平板", "工作站"].sort());
  await shot(c.page, "home-devices");
});

test("unpair asks, unpairs and re-reads the state", async () => {
  await go("devices");
  const target = (await stateOf()).peers.find((p) => p.model === "小米 13");
  await c.page.click(`#device-list .row[data-id="${target.id}"] button:has-text("取消配对")`);
  assert.equal(await confirmInPage(c.page), "取消与「小米 13」的配对？之后需要重新扫码。");
  await c.wire.waitForCall("unpair", () => true, { replied: true });
  await waitInPage(c.page, (id) => !document.querySelector(`#device-list .row[data-id="${id}"]`), target.id);
  assert.equal(readConfig(c.place).peers.some((p) => p.id === target.id), false);
});

test("the Home block for a Quillfen-only connection", async () => {
  await running.find((p) => p.child.spawnargs.includes(identity("pc3"))).stop();
  await go("home");
  await waitInPage(c.page, () => document.getElementById("home-title").textContent === "Q 平板");
  assert.equal(await c.page.textContent("#home-sub"),
    "Quillfen 可以浏览这台电脑的文件。剪贴板同步、发送文件、文件管理和手机控制需要手机上安装 Zelto App");
  assert.equal(await c.page.isDisabled("#home-files"), true);
  assert.equal(await c.page.isDisabled("#send-files"), true);
  assert.equal(await c.page.textContent("#phone-note"), "手机上安装并启动 Zelto App 后，可以在这里查看电量、找手机、控制播放和锁屏");
  await shot(c.page, "home-quillfen");
});
