// The management centre's DOM-free rules, imported from web/centre/rules.js
// (and its sizes and times from web/lib/format.js) as the page imports them.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as format from "../../web/lib/format.js";
import * as rules from "../../web/centre/rules.js";

process.env.TZ = "Asia/Shanghai";
const R = { ...format, ...rules };

test("sizes in 1,024 steps: B, KB and MB with one decimal, GB with two", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1.0 MB"], // 1023.999 KB rounds to 1024.0: written in the next unit
    [1048576, "1.0 MB"],
    [5 * 1048576 + 104858, "5.1 MB"],
    [1073741824, "1.00 GB"],
    [1073741824 * 2.5, "2.50 GB"],
    [-5, "0 B"],
    ["x", "0 B"],
  ];
  for (const [bytes, text] of cases) assert.equal(R.formatSize(bytes), text, String(bytes));
});

test("ages: just now, minutes, hours, then the local date", () => {
  const now = Date.UTC(2026, 2, 10, 4, 0, 0); // 12:00 in Shanghai
  const cases = [
    [now, "刚刚"],
    [now - 59999, "刚刚"],
    [now + 3600000, "刚刚"], // a peer's clock ahead of ours
    [now - 60000, "1 分钟前"],
    [now - 3599999, "59 分钟前"],
    [now - 3600000, "1 小时前"],
    [now - 86399999, "23 小时前"],
    [now - 86400000, "2026/3/9"],
    [Date.UTC(2025, 11, 31, 17, 0, 0), "2026/1/1"], // the local day, not the UTC one
  ];
  for (const [at, text] of cases) assert.equal(R.age(at, now), text, String(now - at));
});

test("hotkey presses: modifiers in order and the key from its place", () => {
  const press = (code, key, mods = {}) => R.hotkeyPress({ code, key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  const cases = [
    [press("KeyK", "k", { ctrlKey: true, altKey: true }), { text: "Ctrl+Alt+K" }],
    [press("Digit1", "!", { shiftKey: true, altKey: true }), { text: "Alt+Shift+1" }],
    [press("KeyV", "v", { metaKey: true, shiftKey: true }), { text: "Shift+Win+V" }],
    [press("F24", "F24", { altKey: true }), { text: "Alt+F24" }],
    [press("Space", " ", { ctrlKey: true }), { text: "Ctrl+Space" }],
    // Whether a combination may be a hotkey is the program's answer: the
    // page names every key that has a code, a plain letter too.
    [press("KeyK", "k"), { text: "K" }],
    [press("Minus", "-", { ctrlKey: true }), { text: "Ctrl+Minus" }],
    [press("PrintScreen", "PrintScreen"), { text: "PrintScreen" }],
    [press("MediaPlayPause", "MediaPlayPause"), { text: "MediaPlayPause" }],
    [press("F25", "F25", { ctrlKey: true }), { text: "Ctrl+F25" }],
    // A modifier key itself, or a key without a code, is no combination yet.
    [press("ControlLeft", "Control", { ctrlKey: true }), null],
    [press("ShiftRight", "Shift", { shiftKey: true }), null],
    [press("AltLeft", "Alt", { altKey: true }), null],
    [press("MetaLeft", "Meta", { metaKey: true }), null],
    [press("", "Unidentified"), null],
    [press("Backspace", "Backspace"), { clear: true }],
    [press("Delete", "Delete"), { clear: true }],
    [press("Escape", "Escape"), { close: true }],
  ];
  for (const [got, want] of cases) assert.deepEqual(got && { ...got }, want);
});

test("hotkey presses: every combination is named for the program, Win from the sheet's own view", () => {
  const press = (code, mods = {}, winDown = false) =>
    R.hotkeyPress({ code, key: "", ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods }, winDown);
  const cases = [
    [press("KeyK", { shiftKey: true }), { text: "Shift+K" }],
    [press("Digit1", { shiftKey: true }), { text: "Shift+1" }],
    [press("Space", { shiftKey: true }), { text: "Shift+Space" }],
    [press("F5"), { text: "F5" }],
    [press("F12", { shiftKey: true }), { text: "Shift+F12" }],
    [press("KeyK", { shiftKey: true, ctrlKey: true }), { text: "Ctrl+Shift+K" }],
    [press("KeyK", { altKey: true }), { text: "Alt+K" }],
    // WebKitGTK sets no flag for Super: the sheet's own view of the Win key counts.
    [press("KeyK", { shiftKey: true }, true), { text: "Shift+Win+K" }],
    [press("Digit3", {}, true), { text: "Win+3" }],
  ];
  for (const [got, want] of cases) assert.deepEqual(got && { ...got }, want);
  // A modifier state the engine reports by name counts as Win too.
  const osHeld = { code: "KeyK", key: "K", shiftKey: true, getModifierState: (m) => m === "OS" };
  assert.deepEqual(R.hotkeyPress(osHeld), { text: "Shift+Win+K" });
  for (const [key, code, win] of [["Meta", "MetaLeft", true], ["OS", "OSRight", true], ["Super", "", true], ["Shift", "ShiftLeft", false]]) {
    assert.equal(R.isWinKey({ key, code }), win, key);
  }
});

const phone = { id: "p", name: "小米", connected: true, platform: "android", addr: "10.0.0.5" };
const pc = { id: "w", name: "工作电脑", connected: true, platform: "windows", addr: "10.0.0.6" };
const quill = { id: "q", name: "Q", connected: true, platform: "android", app: "quillfen", addr: "10.0.0.7" };
const offline = { id: "o", name: "旧手机", connected: false, platform: "android", addr: "10.0.0.8" };

test("the Home status block as a table", () => {
  const cases = [
    [{ peers: [] }, ["off", "未配对", "还没有配对的设备", "点「添加设备」，可配对新电脑或手机"]],
    [{ peers: [offline] }, ["wait", "未连接", "等待设备连接", "确认设备在同一网络并能发现这台电脑"]],
    [{ peers: [phone, offline] }, ["on", "已连接 · 10.0.0.5", "小米", "复制的文字和图片会自动出现在另一端"]],
    [{ peers: [phone], paused: true }, ["on", "已连接 · 10.0.0.5", "小米", "同步已暂停，点右上角恢复"]],
    [{ peers: [phone, pc] }, ["on", "已连接 2 台设备", "小米、工作电脑", "电脑之间会自动同步剪贴板；点设备旁的「发送文件」可定向发送"]],
    [{ peers: [quill] }, ["on", "已连接 · 10.0.0.7", "Q",
      "Quillfen 可以浏览这台电脑的文件。剪贴板同步、发送文件、文件管理和手机控制需要手机上安装 Zelto App"]],
  ];
  for (const [state, [dot, label, title, subtitle]] of cases) {
    assert.deepEqual({ ...R.homeStatus(state) }, { dot, label, title, subtitle });
  }
  const g = R.groups({ peers: [phone, pc, quill, offline, null] });
  assert.deepEqual([g.online.length, g.sync.length, g.phones.map((p) => p.id), g.computers.map((p) => p.id), g.appOnly],
    [3, 2, ["p"], ["w"], false]);
  assert.equal(R.groups({ peers: [quill, offline] }).appOnly, true);
});

test("device status lines", () => {
  const cases = [
    [phone, "手机 · 在线 · 10.0.0.5"],
    [pc, "电脑 · 在线 · 10.0.0.6"],
    [quill, "在线 · 只能浏览电脑文件 · 10.0.0.7"],
    [offline, "离线 · 10.0.0.8"],
    [{ ...offline, keyMismatch: true }, "配对信息不一致，请取消配对后重新连接"],
    [{ ...phone, keyMismatch: true }, "手机 · 在线 · 10.0.0.5"],
    [{ ...offline, addr: null }, "离线"],
  ];
  for (const [peer, line] of cases) assert.equal(R.peerStatus(peer), line);
});

test("transfer lines, a failure taking the direction it is given", () => {
  const progress = { type: "fileProgress", done: 1536, total: 3 * 1024 };
  assert.deepEqual({ ...R.transferLine(progress, true) }, { line: "收到中 · 1.5 KB / 3.0 KB", percent: 50, clickable: false });
  assert.equal(R.transferLine({ type: "fileProgress", done: 5, total: 0 }, false).percent, 0);
  assert.equal(R.transferLine({ type: "fileProgress", done: 2, total: 3 }, false).percent, 66);
  assert.deepEqual({ ...R.transferLine({ type: "fileDone" }, true) }, { line: "已收到 · 点击打开文件夹", percent: null, clickable: true });
  assert.equal(R.transferLine({ type: "fileDone" }, false).line, "已发送");
  assert.equal(R.transferLine({ type: "fileFailed", reason: "磁盘已满" }, true).line, "收到失败 · 磁盘已满");
  assert.equal(R.transferLine({ type: "fileFailed", reason: "对方拒绝" }, false).line, "发送失败 · 对方拒绝");
  assert.equal(R.transferLine({ type: "other" }, false), null);
});

test("update progress in percent or megabytes", () => {
  assert.deepEqual({ ...R.updateProgress(512, 1024) }, { text: "正在下载 50%", percent: 50 });
  assert.deepEqual({ ...R.updateProgress(2048, 1024) }, { text: "正在下载 100%", percent: 100 });
  assert.deepEqual({ ...R.updateProgress(1572864, 0) }, { text: "正在下载 1.5 MB", percent: null });
});

test("small forms: theme, mirror preset, previews, binding codes, links, LAN addresses", () => {
  for (const [v, t] of [["light", "light"], ["dark", "dark"], ["system", "system"], ["blue", "system"], [undefined, "system"]]) {
    assert.equal(R.theme(v), t);
  }
  for (const [v, t] of [["best", "best"], ["smooth", "smooth"], ["high", "smooth"], [null, "smooth"]]) assert.equal(R.mirrorPreset(v), t);
  // 220 code points, an emoji counting once; white space runs become one blank.
  const long = "😀".repeat(230);
  assert.equal(Array.from(R.preview(long)).length, 220);
  assert.equal(R.preview("a \n\t b"), "a b");
  for (const [code, ok] of [["123456", "123456"], [" 123456 ", "123456"], ["12345", null], ["12a456", null], ["１２３４５６", null]]) {
    assert.equal(R.bindingCode(code), ok);
  }
  assert.equal(R.linkFromHistory([{ kind: "image" }, { text: "hi" }, { text: "  https://a.example/x " }, { text: "http://b" }]), "https://a.example/x");
  assert.equal(R.linkFromHistory([{ text: "ftp://x" }]), "");
  for (const [typed, sent] of [["example.com", "https://example.com"], [" http://x ", "http://x"], ["   ", ""]]) assert.equal(R.linkToOpen(typed), sent);
  for (const [entry, addr] of [[{ addr: "10.0.0.9" }, "10.0.0.9:53317"], [{ addr: "10.0.0.9", port: 5000 }, "10.0.0.9:5000"],
    [{ addr: "10.0.0.9:7000", port: 5000 }, "10.0.0.9:7000"], [{ name: "x" }, null]]) {
    assert.equal(R.lanEndpoint(entry), addr);
  }
});

test("LAN entries that could be taken for one another are marked; names compare as they show", () => {
  for (const [a, b, same] of [
    ["Desk PC", "desk pc", true],
    ["Desk PC", " Desk\u00a0PC\u3000", true],
    ["Desk PC", "Desk\u200b\u200dPC\ufeff", true],
    ["Desk PC", "De\u00adsk PC\ufe0f", true],
    ["书房电脑", "书房 电脑", true],
    ["Desk PC", "Desk PC 2", false],
    ["ÉCOLE", "école", false], // only ASCII letters are folded, as discovery folds them
  ]) {
    assert.equal(R.lanNameKey(a) === R.lanNameKey(b), same, a + " | " + b);
  }
  const cases = [
    ["nobody twice", [{ id: "a", name: "A" }, { id: "b", name: "B" }], [null, null]],
    ["one name twice, written otherwise", [{ id: "a", name: "Genuine PC" }, { id: "b", name: "genuine\u200bpc" }, { id: "c", name: "C" }], ["重名", "重名", null]],
    ["one id twice under other names", [{ id: "x", name: "A" }, { id: "x", name: "B" }], ["同一 ID", "同一 ID"]],
    ["the same id and name", [{ id: "x", name: "N" }, { id: "x", name: "N" }], ["重名", "重名"]],
    ["no name: the id shown is compared with the names", [{ id: "pc-1" }, { id: "y", name: "PC-1" }], ["重名", "重名"]],
    ["nothing to show", [{}, { name: "" }], [null, null]],
  ];
  for (const [what, entries, marks] of cases) assert.deepEqual(R.lanTwins(entries), marks, what);
});

test("audio: the revision rule, error texts and the default shown", () => {
  assert.equal(R.takesSnapshot(null, { revision: 0 }), true);
  assert.equal(R.takesSnapshot({ revision: 5 }, { revision: 4 }), false);
  assert.equal(R.takesSnapshot({ revision: 5 }, { revision: 5 }), true);
  assert.equal(R.takesSnapshot({ revision: 5 }, { revision: "9" }), false); // not a number counts as -1
  assert.equal(R.takesSnapshot({ revision: "x" }, { revision: -1 }), true);
  const errors = [
    ["AUDIO_UNSUPPORTED_PLATFORM", "当前系统不支持音频设备控制"],
    ["x: AUDIO_DEVICE_NOT_FOUND", "音频设备不存在或已经被移除"],
    ["AUDIO_DEVICE_INACTIVE", "音频设备当前不可用"],
    ["AUDIO_INVALID_VALUE", "音频设置值无效"],
    ["AUDIO_SET_DEFAULT_FAILED", "切换默认音频设备失败"],
    ["AUDIO_SET_VOLUME_FAILED", "调整音量失败"],
    ["AUDIO_SET_MUTE_FAILED", "切换静音失败"],
    ["AUDIO_WASAPI_ERROR", "PulseAudio 音频服务读取失败"],
    ["别的错误", "别的错误"],
    ["", "音频设备操作失败"],
  ];
  for (const [error, text] of errors) assert.equal(R.audioErrorText(error), text);
  const snap = {
    devices: [
      { id: "o1", kind: "output", state: "active", defaultRoles: ["console"] },
      { id: "o2", kind: "output", state: "active", defaultRoles: ["multimedia"] },
      { id: "o3", kind: "output", state: "unplugged", defaultRoles: ["multimedia"] },
      { id: "i1", kind: "input", state: "active", defaultRoles: ["console"] },
    ],
  };
  assert.equal(R.audioDefault(snap, "output"), "o2");
  assert.equal(R.audioDefault(snap, "input"), "i1");
  assert.equal(R.audioDefault({ devices: [] }, "input"), "");
  assert.equal(R.audioLine({ id: "x", description: "", state: "active", defaultRoles: ["console", "communications"] }), "x · 在线 · 默认 / 通信默认");
});

test("a phone's refusal of an op names the user's action; other errors pass unchanged", () => {
  const cases = [
    ["不支持的操作：ring", "响铃", "手机 App 不支持「响铃」（手机 App 可能需要更新）"],
    ["不支持的操作：media", "音量加", "手机 App 不支持「音量加」（手机 App 可能需要更新）"],
    ["不支持的操作：", "打开链接", "手机 App 不支持「打开链接」（手机 App 可能需要更新）"],
    ["手机没有响应（手机 App 可能需要更新）", "响铃", "手机没有响应（手机 App 可能需要更新）"],
    ["对方说：不支持的操作：ring", "响铃", "对方说：不支持的操作：ring"],
    [undefined, "响铃", ""],
  ];
  for (const [error, action, text] of cases) assert.equal(R.phoneErrorText(error, action), text, String(error));
});

test("the sync label: running, paused until resumed, or paused with the time left", () => {
  const cases = [
    [false, 120, "同步已开启"],
    [undefined, null, "同步已开启"],
    [true, null, "同步已暂停"],
    [true, 0, "同步已暂停"],
    [true, -3, "同步已暂停"],
    [true, "300", "同步已暂停"],
    [true, 1, "同步已暂停 · 还剩 0:01"],
    [true, 59.2, "同步已暂停 · 还剩 1:00"],
    [true, 300, "同步已暂停 · 还剩 5:00"],
    [true, 299, "同步已暂停 · 还剩 4:59"],
    [true, 1800, "同步已暂停 · 还剩 30:00"],
    [true, 3600, "同步已暂停 · 还剩 1:00:00"],
    [true, 3661, "同步已暂停 · 还剩 1:01:01"],
  ];
  for (const [paused, left, text] of cases) assert.equal(R.syncLabel(paused, left), text, JSON.stringify([paused, left]));
});
