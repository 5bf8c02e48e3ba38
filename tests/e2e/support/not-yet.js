// Commands the program on this branch registers without a handler: each one
// answers "`{cmd}` is not built yet". Per row: arguments the dispatcher accepts
// (so that the missing handler, not the arguments, answers), the default
// answer the page tests script for it, and the subsystem that brings it.
//
// The guard test calls every row through the real bridge and expects exactly
// that text. When a handler is registered its row fails the guard: remove the
// row, and the page tests then run against the real handler.

export const NOT_YET = [
  { cmd: "apk_qr", args: {}, answer: { value: { svg: "", apk: "Zelto App" } }, by: "set-up" },
  { cmd: "setup_wifi", args: {}, answer: { value: { svg: "" } }, by: "set-up" },
  { cmd: "setup_cancel", args: {}, answer: { value: null }, by: "set-up" },
  { cmd: "hotspot_start", args: {}, answer: { error: "无法开启热点" }, by: "set-up" },
  { cmd: "hotspot_stop", args: {}, answer: { value: null }, by: "set-up" },
  { cmd: "lan_pair", args: { addr: "127.0.0.1:9" }, answer: { error: "连接失败" }, by: "LAN" },
  { cmd: "lan_scan", args: {}, answer: { value: null }, by: "LAN" },
  { cmd: "lan_discover", args: { enable: false }, answer: { value: null }, by: "LAN" },
  { cmd: "lan_state", args: {}, answer: { value: { devices: [] } }, by: "LAN" },
  { cmd: "lan_diagnostics", args: {}, answer: { value: {} }, by: "LAN" },
  { cmd: "mirror", args: { peer: null, preset: null }, answer: { error: "未找到 scrcpy" }, by: "set-up" },
  {
    cmd: "cloud_status",
    args: {},
    answer: {
      value: {
        api: "https://relay.invalid", bound: false, channel: "", connected: false, device: null, enabled: false,
        lastError: null, lastSync: 0, mail: false, notifications: true, retention: 7,
        statusUrl: "https://relay.invalid/status",
      },
    },
    by: "cloud",
  },
  { cmd: "cloud_set_enabled", args: { enabled: false }, answer: { value: null }, by: "cloud" },
  { cmd: "cloud_enroll", args: { code: "123456", name: null }, answer: { error: "绑定失败" }, by: "cloud" },
  { cmd: "cloud_unbind", args: {}, answer: { value: null }, by: "cloud" },
  {
    cmd: "cloud_update_prefs",
    args: { notifications: null, retention: null, mail: null, deepseekKey: null },
    answer: { value: null },
    by: "cloud",
  },
  { cmd: "cloud_server_settings", args: {}, answer: { error: "未绑定" }, by: "cloud" },
  { cmd: "cloud_server_devices", args: {}, answer: { value: [] }, by: "cloud" },
  { cmd: "cloud_history", args: { before: null, limit: 40 }, answer: { value: { items: [], retention_days: 7, total: 0 } }, by: "cloud" },
  { cmd: "cloud_history_clear", args: {}, answer: { value: null }, by: "cloud" },
  { cmd: "cloud_mail_test", args: { user: "a@example.com", pass: "x" }, answer: { error: "未绑定" }, by: "cloud" },
  { cmd: "audio_status", args: {}, answer: { error: "AUDIO_UNSUPPORTED_PLATFORM" }, by: "audio" },
  { cmd: "audio_set", args: { request: { op: "setMute", deviceId: "x", muted: true } }, answer: { error: "AUDIO_DEVICE_NOT_FOUND" }, by: "audio" },
];

export function notYetText(cmd) {
  return "`" + cmd + "` is not built yet";
}

// Scripts every row's default answer on the wire, except those named.
export function scriptNotYet(wire, except = []) {
  for (const row of NOT_YET) if (!except.includes(row.cmd)) wire.answer(row.cmd, row.answer);
}
