// The management centre's rules that need no page: hotkey key names, device
// groups, the Home status, transfer lines, the audio snapshot rule and a few
// small text forms (sizes and times are lib/format.js). Node's tests import it
// as the page does.
import { formatSize } from "../lib/format.js";

// The key of a hotkey, from KeyboardEvent.code (the key's place, so that
// Shift+1 reads "Shift+1" whatever the layout makes of it): a letter or a
// digit alone, any other key by its code name; null for a modifier key itself
// or a key without a code. Which combinations may be hotkeys is the program's
// rule alone (the sheet asks it with check_hotkey).
export function hotkeyKey(code) {
  const name = typeof code === "string" ? code : "";
  let m = /^Key([A-Z])$/.exec(name);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(name);
  if (m) return m[1];
  if (!/^[A-Za-z][A-Za-z0-9]*$/.test(name)) return null;
  if (/^(Shift|Control|Alt|Meta|OS)(Left|Right)$/.test(name) || ["AltGraph", "Fn", "FnLock"].includes(name)) return null;
  return name;
}

// Whether a key event is the Win key itself: WebKitGTK and Chromium name the
// Super key "Meta", "OS" or "Super" by version.
export function isWinKey(e) {
  return !!e && (["Meta", "OS", "Super"].includes(e.key) || /^(Meta|OS)(Left|Right)$/.test(e.code || ""));
}

// Whether Win is held during a key event; `winDown` is what the sheet saw of
// the Win key's own presses (WebKitGTK reports Super in no modifier flag).
function winHeld(e, winDown) {
  if (winDown || e.metaKey) return true;
  if (typeof e.getModifierState !== "function") return false;
  return ["Meta", "OS", "Super"].some((m) => e.getModifierState(m));
}

// What a key press does in the hotkey sheet: {close}, {clear}, {text} (the
// combination, for the program to judge) or null (ignored). Win is the Super
// key.
export function hotkeyPress(e, winDown = false) {
  if (!e) return null;
  if (e.key === "Escape" || e.code === "Escape") return { close: true };
  if (e.key === "Backspace" || e.key === "Delete" || e.code === "Backspace" || e.code === "Delete") {
    return { clear: true };
  }
  const key = hotkeyKey(e.code);
  if (!key) return null;
  const mods = [];
  if (e.ctrlKey) mods.push("Ctrl");
  if (e.altKey) mods.push("Alt");
  if (e.shiftKey) mods.push("Shift");
  if (winHeld(e, winDown)) mods.push("Win");
  return { text: mods.concat(key).join("+") };
}

function peersOf(state) {
  const peers = state && Array.isArray(state.peers) ? state.peers : [];
  return peers.filter((p) => p && typeof p === "object");
}

// Online peers; sync devices (online, without app); phones and computers
// among them; app-only: something online and no sync device.
export function groups(state) {
  const peers = peersOf(state);
  const online = peers.filter((p) => p.connected === true);
  const sync = online.filter((p) => !p.app);
  return {
    peers,
    online,
    sync,
    phones: sync.filter((p) => p.platform !== "windows"),
    computers: sync.filter((p) => p.platform === "windows"),
    appOnly: online.length > 0 && sync.length === 0,
  };
}

function nameOf(p) {
  return typeof p.name === "string" ? p.name : "";
}

// The Home status block: {dot, label, title, subtitle}.
export function homeStatus(state) {
  const g = groups(state);
  if (g.online.length) {
    let label;
    if (g.online.length === 1) {
      const addr = g.online[0].addr;
      label = typeof addr === "string" && addr ? "已连接 · " + addr : "已连接";
    } else {
      label = "已连接 " + g.online.length + " 台设备";
    }
    let subtitle;
    if (g.appOnly) {
      subtitle =
        "Quillfen 可以浏览这台电脑的文件。剪贴板同步、发送文件、文件管理和手机控制需要手机上安装 Zelto App";
    } else if (state && state.paused === true) {
      subtitle = "同步已暂停，点右上角恢复";
    } else if (g.computers.length) {
      subtitle = "电脑之间会自动同步剪贴板；点设备旁的「发送文件」可定向发送";
    } else {
      subtitle = "复制的文字和图片会自动出现在另一端";
    }
    return { dot: "on", label, title: g.online.map(nameOf).join("、"), subtitle };
  }
  if (g.peers.length) {
    return { dot: "wait", label: "未连接", title: "等待设备连接", subtitle: "确认设备在同一网络并能发现这台电脑" };
  }
  return { dot: "off", label: "未配对", title: "还没有配对的设备", subtitle: "点「添加设备」，可配对新电脑或手机" };
}

// The sync switch's label: running, paused until resumed, or paused with the
// time left ("还剩 4:59", "还剩 1:00:00") for `left` whole seconds.
export function syncLabel(paused, left) {
  if (paused !== true) return "同步已开启";
  if (typeof left !== "number" || !(left > 0)) return "同步已暂停";
  const s = Math.ceil(left);
  const two = (n) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const clock = h > 0 ? h + ":" + two(m) + ":" + two(s % 60) : m + ":" + two(s % 60);
  return "同步已暂停 · 还剩 " + clock;
}

// The status line of a device row.
export function peerStatus(p) {
  let text;
  if (p.connected === true && p.app) text = "在线 · 只能浏览电脑文件";
  else if (p.connected === true) text = (p.platform === "windows" ? "电脑" : "手机") + " · 在线";
  else if (p.keyMismatch === true) text = "配对信息不一致，请取消配对后重新连接";
  else text = "离线";
  const hideAddr = p.keyMismatch === true && p.connected !== true;
  if (!hideAddr && typeof p.addr === "string" && p.addr) text += " · " + p.addr;
  return text;
}

// One transfer row: {line, percent (fileProgress only), clickable}.
// `incoming` is the direction to use (a fileFailed carries none itself).
export function transferLine(entry, incoming) {
  const type = entry && entry.type;
  if (type === "fileProgress") {
    const done = Number(entry.done) || 0;
    const total = Number(entry.total) || 0;
    let percent = total > 0 ? Math.floor((done * 100) / total) : 0;
    percent = Math.max(0, Math.min(100, percent));
    return {
      line: (incoming ? "收到中 · " : "发送中 · ") + formatSize(done) + " / " + formatSize(total),
      percent,
      clickable: false,
    };
  }
  if (type === "fileDone") {
    return { line: incoming ? "已收到 · 点击打开文件夹" : "已发送", percent: null, clickable: !!incoming };
  }
  if (type === "fileFailed") {
    const reason = entry.reason === undefined || entry.reason === null ? "" : String(entry.reason);
    return { line: (incoming ? "收到失败 · " : "发送失败 · ") + reason, percent: null, clickable: false };
  }
  return null;
}

// The update progress: {text, percent}.
export function updateProgress(done, total) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  if (t > 0) {
    const p = Math.min(100, (d * 100) / t);
    return { text: "正在下载 " + Math.floor(p) + "%", percent: p };
  }
  return { text: "正在下载 " + (d / 1048576).toFixed(1) + " MB", percent: null };
}

// A stored theme other than light or dark shows as system.
export function theme(value) {
  return value === "light" || value === "dark" ? value : "system";
}

export function mirrorPreset(value) {
  return value === "best" ? "best" : "smooth";
}

// Snippet previews: runs of white space as one blank, then the first 220
// characters (code points).
export function preview(text) {
  const flat = String(text === undefined || text === null ? "" : text).replace(/\s+/g, " ");
  const chars = Array.from(flat);
  return chars.length > 220 ? chars.slice(0, 220).join("") : flat;
}

// The binding code, trimmed, when it is six ASCII digits; else null.
export function bindingCode(text) {
  const code = String(text === undefined || text === null ? "" : text).trim();
  return /^[0-9]{6}$/.test(code) ? code : null;
}

function hasScheme(text) {
  return /^https?:\/\//i.test(text);
}

// The link sheet's prefill: the newest history text that is a web address.
export function linkFromHistory(items) {
  if (!Array.isArray(items)) return "";
  for (const it of items) {
    if (!it || it.kind === "image" || typeof it.text !== "string") continue;
    const t = it.text.trim();
    if (/^https?:\/\//.test(t)) return t;
  }
  return "";
}

// What the link sheet sends: trimmed, https:// added when no scheme.
export function linkToOpen(text) {
  const t = String(text === undefined || text === null ? "" : text).trim();
  if (!t) return "";
  return hasScheme(t) ? t : "https://" + t;
}

// A phone app without an op refuses it by the op's name ("不支持的操作：ring");
// the user is told which of their actions the phone cannot do instead.
const PHONE_REFUSAL = "不支持的操作：";
export function phoneErrorText(error, action) {
  const text = error === undefined || error === null ? "" : String(error);
  return text.startsWith(PHONE_REFUSAL) ? "手机 App 不支持「" + action + "」（手机 App 可能需要更新）" : text;
}

// Where a LAN entry is paired: an address that holds a ":" unchanged,
// else the address and its port (53317 when none); null without address.
export function lanEndpoint(entry) {
  const addr = entry && typeof entry.addr === "string" ? entry.addr : "";
  if (!addr) return null;
  if (addr.indexOf(":") >= 0) return addr;
  const port = entry.port;
  return addr + ":" + (typeof port === "number" && port > 0 ? port : 53317);
}

// A name as discovery's limits compare names: without white space and the
// characters that show nothing, ASCII letters in lower case.
const UNSHOWN = /[\s\u0000-\u001f\u007f-\u009f\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\u{e0000}-\u{e0fff}]/gu;
export function lanNameKey(name) {
  return (typeof name === "string" ? name : "").replace(UNSHOWN, "").replace(/[A-Z]/g, (c) => c.toLowerCase());
}

// What marks each LAN entry that another entry could be taken for: "重名"
// when another shows the same name, else "同一 ID" when another announces
// the same id; null otherwise. The entries show their addresses, which
// tell them apart.
export function lanTwins(entries) {
  const count = (key) => {
    const seen = new Map();
    for (const e of entries) {
      const k = key(e);
      if (k !== null) seen.set(k, (seen.get(k) || 0) + 1);
    }
    return (e) => key(e) !== null && seen.get(key(e)) > 1;
  };
  const sameName = count((e) => {
    const shown = lanNameKey(e && e.name) || (e && typeof e.id === "string" ? lanNameKey(e.id) : "");
    return shown === "" ? null : shown;
  });
  const sameId = count((e) => (e && typeof e.id === "string" && e.id !== "" ? e.id : null));
  return entries.map((e) => (sameName(e) ? "重名" : sameId(e) ? "同一 ID" : null));
}

export function lanKind(platform) {
  if (platform === "windows") return "电脑";
  if (platform === "android") return "手机";
  if (typeof platform === "string" && platform) return platform;
  return "设备";
}

export function retentionLabel(days) {
  return days === 0 ? "永久" : days + "天";
}

// ------------------------------------------------------------ audio

export function revisionOf(snapshot) {
  const r = snapshot && snapshot.revision;
  return typeof r === "number" && isFinite(r) ? r : -1;
}

// A snapshot is taken unless its revision is lower than the current one's.
export function takesSnapshot(current, next) {
  if (!next || typeof next !== "object") return false;
  if (!current) return true;
  return revisionOf(next) >= revisionOf(current);
}

const AUDIO_ERRORS = [
  ["AUDIO_UNSUPPORTED_PLATFORM", "当前系统不支持音频设备控制"],
  ["AUDIO_DEVICE_NOT_FOUND", "音频设备不存在或已经被移除"],
  ["AUDIO_DEVICE_INACTIVE", "音频设备当前不可用"],
  ["AUDIO_INVALID_VALUE", "音频设置值无效"],
  ["AUDIO_SET_DEFAULT_FAILED", "切换默认音频设备失败"],
  ["AUDIO_SET_VOLUME_FAILED", "调整音量失败"],
  ["AUDIO_SET_MUTE_FAILED", "切换静音失败"],
  ["AUDIO_WASAPI_ERROR", "PulseAudio 音频服务读取失败"],
];

export function audioErrorText(error) {
  const text = error === undefined || error === null ? "" : String(error);
  for (const [code, shown] of AUDIO_ERRORS) {
    if (text.indexOf(code) >= 0) return shown;
  }
  return text || "音频设备操作失败";
}

const AUDIO_STATES = { active: "在线", disabled: "已禁用", unplugged: "未插入", notPresent: "不可用" };
const AUDIO_ROLES = { console: "默认", multimedia: "媒体默认", communications: "通信默认" };

export function audioDevices(snapshot, kind) {
  const list = snapshot && Array.isArray(snapshot.devices) ? snapshot.devices : [];
  return list.filter((d) => d && typeof d === "object" && d.kind === kind && d.state === "active");
}

function rolesOf(d) {
  return Array.isArray(d.defaultRoles) ? d.defaultRoles : [];
}

// The device id a default choice shows: for outputs the one holding
// multimedia, for inputs communications, else the first holding any role.
export function audioDefault(snapshot, kind) {
  const devices = audioDevices(snapshot, kind);
  const role = kind === "output" ? "multimedia" : "communications";
  for (const d of devices) if (rolesOf(d).indexOf(role) >= 0) return d.id;
  for (const d of devices) if (rolesOf(d).length) return d.id;
  return "";
}

// "{description, else id} · {state}{ · roles}".
export function audioLine(d) {
  const first = typeof d.description === "string" && d.description ? d.description : String(d.id);
  let line = first + " · " + (AUDIO_STATES[d.state] || String(d.state));
  const roles = rolesOf(d)
    .map((r) => AUDIO_ROLES[r])
    .filter(Boolean);
  if (roles.length) line += " · " + roles.join(" / ");
  return line;
}

// ------------------------------------------------------------ fingerprints

export function snippetPrint(list) {
  if (!Array.isArray(list)) return "[]";
  return JSON.stringify(list.map((s) => (s ? [s.id, s.version, s.pinned, s.updated_at] : null)));
}

export function historyPrint(list, showAll) {
  const items = Array.isArray(list) ? list : [];
  return JSON.stringify([
    !!showAll,
    items.map((h) => {
      if (!h) return null;
      return [h.id, h.kind, h.text, typeof h.thumb === "string" ? h.thumb.length : 0, h.from, h.at];
    }),
  ]);
}
