// The management centre's Home page: the status block, the metrics and the
// phone panel (battery, storage, finding the phone, media keys, a link to
// open, mirroring) of the phone the centre controls.
import { call, invoke, ignore } from "../lib/bridge.js";
import { $, setText, show, str, toast } from "../lib/dom.js";
import { formatSize } from "../lib/format.js";
import { askPhone, centre, phoneTarget } from "./state.js";
import { groups, homeStatus, linkFromHistory } from "./rules.js";
import { selectPage } from "./frame.js";
import { historyList } from "./clipboard.js";
import { openLink } from "./sheets/link.js";

export const PHONE_STATUS_EVERY = 30000;
const RING_RESET_AFTER = 60000;

const phone = {
  target: null, // the id the panel shows
  status: null,
  unsupported: false, // the phone's app is too old for the panel
  reads: 0,
  ringing: false,
  ringTimer: null,
};

// ------------------------------------------------------------ drawing

export function renderHome(st, g) {
  setText("m-online", g.online.length);
  setText("m-paired", g.peers.length + " 台已配对");
  setText("m-transfers", centre.transfers.length);
  setText("m-sync", st.paused === true ? "暂停" : "开启");
  const ips = Array.isArray(st.ips) ? st.ips.filter((x) => typeof x === "string") : [];
  setText("m-net", ips.length ? "LAN 就绪" : "未联网");
  setText("m-port", "TCP " + (typeof st.port === "number" ? st.port : 53317));

  const hs = homeStatus(st);
  $("home-dot").className = "dot big " + hs.dot;
  setText("home-label", hs.label);
  setText("home-title", hs.title);
  setText("home-sub", hs.subtitle);
  $("home-files").disabled = g.appOnly;

  renderPhonePanel(g);
}

function renderPhonePanel(g) {
  const target = phoneTarget(g);
  show("phone-panel", !!target || g.appOnly);
  const id = target ? target.id : null;
  if (id !== phone.target) {
    phone.target = id;
    phone.status = null;
    phone.unsupported = false;
    setRinging(false);
    if (id) readPhoneStatus();
  }
  drawPhone(g, target);
}

function drawPhone(g, target) {
  let note = "";
  if (!target && g.appOnly) note = "手机上安装并启动 Zelto App 后，可以在这里查看电量、找手机、控制播放和锁屏";
  else if (target && phone.unsupported) note = "更新手机 App 后可在这里查看电量、控制手机";
  setText("phone-note", note);
  show("phone-note", !!note);
  setText("phone-name", target ? target.name : "手机");
  const enabled = !!target && !phone.unsupported;
  for (const b of $("phone-controls").querySelectorAll("button")) b.disabled = !enabled;
  setText("phone-ring", phone.ringing ? "停止响铃" : "找手机");

  const s = phone.status;
  show("phone-battery-box", !!s && typeof s.battery === "number");
  if (s && typeof s.battery === "number") {
    const pct = Math.max(0, Math.min(100, s.battery));
    const fill = $("phone-battery");
    fill.style.width = pct + "%";
    fill.className = "battery-fill" + (s.charging === true || s.full === true ? " charging" : "") + (pct <= 15 ? " low" : "");
    setText("phone-battery-text", Math.round(s.battery) + "%" + (s.full === true ? " · 已充满" : s.charging === true ? " · 充电中" : ""));
  }
  let storage = "";
  if (s && typeof s.storageFree === "number" && typeof s.storageTotal === "number") {
    storage = "存储可用 " + formatSize(s.storageFree) + " / " + formatSize(s.storageTotal);
  }
  setText("phone-storage", storage);
  show("phone-storage", !!storage);
  let model = "";
  if (s && (typeof s.model === "string" || s.android !== undefined)) model = str(s.model) + " · Android " + str(s.android);
  setText("phone-model", model);
}

// Invoked directly: an error that names an update marks an older phone
// app; any other leaves the status as it was.
export function readPhoneStatus() {
  const id = phone.target;
  if (!id) return;
  const n = ++phone.reads;
  invoke("phone_fs", { peer: id, op: "status", args: {} }).then(
    (status) => {
      if (n !== phone.reads || id !== phone.target) return;
      phone.status = status && typeof status === "object" ? status : null;
      phone.unsupported = false;
      drawPhone(groups(centre.state), phoneTarget());
    },
    (error) => {
      if (n !== phone.reads || id !== phone.target) return;
      if (str(error).indexOf("更新") >= 0) {
        phone.unsupported = true;
        drawPhone(groups(centre.state), phoneTarget());
      }
    }
  );
}

function setRinging(on) {
  phone.ringing = on;
  clearTimeout(phone.ringTimer);
  phone.ringTimer = null;
  setText("phone-ring", on ? "停止响铃" : "找手机");
}

// ------------------------------------------------------------ the phone's controls

function onPhoneControl(button) {
  const kind = button.dataset.phone;
  if (kind === "ring") {
    const stop = phone.ringing;
    askPhone("ring", { stop }, stop ? "停止响铃" : "响铃")
      .then(() => {
        if (stop) {
          setRinging(false);
          return;
        }
        setRinging(true);
        toast("手机正在响铃，找到后可在手机上按音量键或在这里停止");
        phone.ringTimer = setTimeout(() => {
          setRinging(false);
        }, RING_RESET_AFTER);
      })
      .catch(ignore);
  } else if (kind === "media") {
    const action = button.dataset.action;
    askPhone("media", { action }, button.textContent)
      .then((answer) => {
        if (answer && typeof answer === "object" && answer.volume !== undefined && answer.volume !== null) {
          toast("手机媒体音量 " + str(answer.volume) + "/" + str(answer.max));
        } else if (action === "lock") {
          toast("已锁定手机");
        }
      })
      .catch(ignore);
  } else if (kind === "link") {
    openLink(linkFromHistory(historyList()));
  } else if (kind === "mirror") {
    const target = phoneTarget();
    if (!target) return;
    call("mirror", { peer: target.id, preset: null })
      .then((ip) => {
        toast("已在电脑上打开投屏（" + str(ip) + "）");
      })
      .catch(ignore);
  }
}

export function wireHome() {
  $("home-files").addEventListener("click", () => {
    selectPage("files", true);
  });
  for (const b of $("phone-controls").querySelectorAll("button")) {
    b.addEventListener("click", (e) => {
      onPhoneControl(e.currentTarget);
    });
  }
}
