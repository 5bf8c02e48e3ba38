// The management centre's Cloud page: the relay (on or off, binding by a
// six-digit code, what it pushes, the AI key of its summaries, how long it
// keeps notifications, their history) and copying the diagnostics report.
import { call, invoke, listen, ignore } from "../lib/bridge.js";
import { $, el, setText, str, toast } from "../lib/dom.js";
import { monthDayTime } from "../lib/format.js";
import { confirmAction } from "../lib/confirm.js";
import { bindingCode } from "./rules.js";

const SERVER_READ_EVERY = 5 * 60000;

const cloud = { status: null, server: null, serverAt: 0, running: false, again: false, againServer: false, historyOpen: false };

// One refresh at a time; asking during a run makes it do one more pass.
export function refreshCloud(withServer) {
  if (cloud.running) {
    cloud.again = true;
    if (withServer) cloud.againServer = true;
    return;
  }
  cloud.running = true;
  cloudPass(!!withServer);
}

function cloudPass(withServer) {
  invoke("cloud_status")
    .then((status) => {
      cloud.status = status && typeof status === "object" ? status : null;
      const bound = !!(cloud.status && cloud.status.bound === true);
      if (bound && (withServer || !cloud.server || Date.now() - cloud.serverAt > SERVER_READ_EVERY)) {
        return invoke("cloud_server_settings").then((server) => {
          cloud.server = server && typeof server === "object" ? server : null;
          cloud.serverAt = Date.now();
        });
      }
    })
    .catch(() => {
      cloud.status = null;
      cloud.server = null;
    })
    .then(() => {
      drawCloud();
      if (cloud.again) {
        const server = cloud.againServer;
        cloud.again = false;
        cloud.againServer = false;
        cloudPass(server);
      } else {
        cloud.running = false;
      }
    });
}

function takeCloudStatus(status) {
  if (status && typeof status === "object") {
    cloud.status = status;
    drawCloud();
  }
}

function drawCloud() {
  const s = cloud.status;
  if (!s) return;
  $("cloud-body").hidden = false;
  $("cloud-enabled").checked = s.enabled === true;
  $("cloud-notifications").checked = s.notifications === true;
  $("cloud-mail").checked = s.mail === true;
  $("cloud-pill").hidden = s.connected !== true;
  const server = cloud.server;
  setText(
    "cloud-ai-hint",
    server ? (server.ai_key_set === true ? "Key 已配置，当前使用 AI 摘要" : "未配置 Key，当前使用规则摘要") : "绑定并连接服务器后可配置"
  );
  const bound = s.bound === true;
  setText("cloud-bind", bound ? "重新绑定" : "绑定");
  const device = $("cloud-device");
  if (bound) {
    let line = "已绑定 " + str(s.device);
    if (s.connected === true) line += " · 云端在线";
    else if (typeof s.lastError === "string" && s.lastError) line += " · " + s.lastError;
    else line += " · 离线";
    device.replaceChildren(document.createTextNode(line));
  } else {
    // Unbound: where the 6-digit code is found.
    device.replaceChildren(document.createTextNode("在中继服务的状态页查看 6 位绑定码"));
    if (typeof s.statusUrl === "string" && s.statusUrl) {
      device.appendChild(document.createTextNode("："));
      device.appendChild(el("span", "selectable", s.statusUrl));
    }
  }
  let last = "尚未收到云端消息";
  if (typeof s.lastSync === "number" && s.lastSync > 0) {
    last = monthDayTime(s.lastSync) + " · " + (s.channel === "cloud" ? "云端" : "未知通道");
  }
  setText("cloud-last", last);
  for (const b of $("cloud-retention").querySelectorAll("button")) {
    const on = Number(b.dataset.days) === s.retention;
    b.classList.toggle("on", on);
    b.setAttribute("aria-pressed", on ? "true" : "false");
  }
}

// cloud_update_prefs with only `patch` changed.
function prefs(patch) {
  return Object.assign({ notifications: null, retention: null, mail: null, deepseekKey: null }, patch);
}

function openCloudHistory() {
  return call("cloud_history", { before: null, limit: 40 }).then((answer) => {
    answer = answer && typeof answer === "object" ? answer : {};
    const items = Array.isArray(answer.items) ? answer.items.filter((i) => i && typeof i === "object") : [];
    const days = typeof answer.retention_days === "number" ? answer.retention_days : cloud.status && cloud.status.retention;
    setText(
      "cloud-history-line",
      "服务器保留 " + (days === 0 ? "永久" : str(days) + " 天") + " · " + str(typeof answer.total === "number" ? answer.total : items.length) + " 条"
    );
    const box = $("cloud-history");
    if (!items.length) {
      box.replaceChildren(el("div", "empty", "没有记录"));
    } else {
      box.replaceChildren(
        ...items.map((it) => {
          const row = el("div", "row cloud-item");
          const text = el("div", "row-text");
          const title = el("div", "row-title");
          title.appendChild(el("span", null, str(it.app) || str(it.package) || "邮件"));
          if (it.code !== undefined && it.code !== null && it.code !== "") title.appendChild(el("span", "tag accent", "验证码 " + str(it.code)));
          text.appendChild(title);
          text.appendChild(
            el("div", "row-sub", str(it.summary) + " · " + (it.kind === "mail" ? "邮件" : str(it.category)) + " · " + monthDayTime(it.ts))
          );
          row.appendChild(text);
          return row;
        })
      );
    }
    $("cloud-history-clear").hidden = !items.length;
    box.hidden = false;
    cloud.historyOpen = true;
  });
}

function closeCloudHistory() {
  $("cloud-history").hidden = true;
  $("cloud-history-clear").hidden = true;
  cloud.historyOpen = false;
  setText("cloud-history-line", "查看服务器上保存的通知记录");
}

function copyDiagnostics() {
  call("diagnostics_text")
    .then((text) => {
      text = str(text);
      const write = navigator.clipboard && navigator.clipboard.writeText ? navigator.clipboard.writeText(text) : Promise.reject("no clipboard");
      return write.then(
        () => {
          toast("诊断日志已复制");
        },
        () => {
          window.prompt("复制下面的诊断日志：", text);
        }
      );
    })
    .catch(ignore);
}

function enroll() {
  const button = $("cloud-code-ok");
  if (button.disabled) return;
  const code = bindingCode($("cloud-code").value);
  if (!code) {
    toast("请输入 6 位数字", "error");
    return;
  }
  // One binding at a time, however often Enter is pressed.
  button.disabled = true;
  call("cloud_enroll", { code, name: null })
    .then((answer) => {
      $("cloud-code").value = "";
      $("cloud-code-row").hidden = true;
      const device = answer && typeof answer === "object" && answer.device !== undefined ? answer.device : answer;
      toast("绑定成功：" + str(device));
      refreshCloud(false);
    })
    .catch(ignore)
    .then(() => {
      button.disabled = false;
    });
}

export function wireCloud() {
  $("cloud-enabled").addEventListener("change", (e) => {
    const on = e.target.checked;
    call("cloud_set_enabled", { enabled: on })
      .then((s) => {
        takeCloudStatus(s);
        toast(on ? "云端中继已开启" : "云端中继已关闭");
      })
      .catch(ignore);
  });
  $("cloud-bind").addEventListener("click", () => {
    const row = $("cloud-code-row");
    row.hidden = !row.hidden;
    if (!row.hidden) $("cloud-code").focus();
  });
  $("cloud-code-ok").addEventListener("click", enroll);
  // Enter in the field is the same as 确认 (not while an input method composes).
  $("cloud-code").addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    enroll();
  });
  $("cloud-notifications").addEventListener("change", (e) => {
    invoke("cloud_update_prefs", prefs({ notifications: e.target.checked })).then(takeCloudStatus, ignore);
  });
  $("cloud-mail").addEventListener("change", (e) => {
    call("cloud_update_prefs", prefs({ mail: e.target.checked })).then(takeCloudStatus, () => {
      refreshCloud(false);
    });
  });
  $("cloud-key-open").addEventListener("click", () => {
    const row = $("cloud-key-row");
    row.hidden = !row.hidden;
    if (!row.hidden) $("cloud-key").focus();
  });
  $("cloud-key-save").addEventListener("click", () => {
    call("cloud_update_prefs", prefs({ deepseekKey: $("cloud-key").value.trim() }))
      .then(() => {
        $("cloud-key").value = "";
        $("cloud-key-row").hidden = true;
        refreshCloud(true);
        toast("AI Key 已更新");
      })
      .catch(ignore);
  });
  for (const b of $("cloud-retention").querySelectorAll("button")) {
    b.addEventListener("click", (e) => {
      invoke("cloud_update_prefs", prefs({ retention: Number(e.currentTarget.dataset.days) })).then(takeCloudStatus, ignore);
    });
  }
  $("cloud-history-open").addEventListener("click", () => {
    if (cloud.historyOpen) closeCloudHistory();
    else openCloudHistory().catch(ignore);
  });
  $("cloud-history-clear").addEventListener("click", () => {
    confirmAction("清空服务器上的通知历史？", { ok: "清空", danger: true })
      .then((yes) => {
        if (!yes) return undefined;
        return call("cloud_history_clear").then(() => {
          toast("已清空");
          closeCloudHistory();
          return openCloudHistory();
        });
      })
      .catch(ignore);
  });
  $("copy-diagnostics").addEventListener("click", copyDiagnostics);

  listen("cloud", (e) => {
    const p = e.payload;
    if (p && typeof p === "object" && (p.connected !== undefined || p.push !== undefined)) refreshCloud(false);
  });
  listen("cloud-clip", () => {
    toast("验证码已复制到剪贴板");
  });
}
