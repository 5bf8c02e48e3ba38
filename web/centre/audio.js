// The audio panel of the Settings page: default output and input, and each
// online device's volume and mute. Snapshots are taken by their revision; one
// that arrives while the user holds a control is drawn when they let go.
import { invoke, listen } from "../lib/bridge.js";
import { $, el, str, toast } from "../lib/dom.js";
import { audioDefault, audioDevices, audioErrorText, audioLine, takesSnapshot } from "./rules.js";

const VOLUME_AFTER = 150;

const audio = {
  snapshot: null,
  running: false,
  again: false,
  chain: Promise.resolve(),
  pending: 0,
  quiet: false, // the read under way is the card's own first one: its error shows in the card only
  locks: new Set(),
  dirty: false,
  timers: new Map(),
};

// Takes a snapshot by the revision rule; draws it unless a control is held.
function takeAudio(snapshot) {
  if (!takesSnapshot(audio.snapshot, snapshot)) return false;
  audio.snapshot = snapshot;
  if (audio.locks.size) audio.dirty = true;
  else drawAudio();
  return true;
}

function lock(key) {
  audio.locks.add(key);
}

function unlock(key) {
  if (!audio.locks.delete(key)) return;
  if (!audio.locks.size && audio.dirty) {
    audio.dirty = false;
    drawAudio();
  }
}

function unlockWhere(prefix) {
  for (const k of Array.from(audio.locks)) {
    if (k.indexOf(prefix) === 0) unlock(k);
  }
}

function refreshAudio() {
  audio.quiet = false;
  if (audio.running) {
    audio.again = true;
    return;
  }
  audio.running = true;
  audioPass();
}

function audioPass() {
  invoke("audio_status")
    .then(takeAudio, (error) => {
      if (!audio.quiet) toast(audioErrorText(error), "error");
      if (!audio.snapshot) {
        audio.snapshot = { supported: false, error: str(error), revision: -1 };
        drawAudio();
      }
    })
    .then(() => {
      if (audio.again) {
        audio.again = false;
        audioPass();
      } else {
        audio.running = false;
        audio.quiet = false;
      }
    });
}

// Requests run one after another; each answer is a snapshot.
function audioRequest(request, key) {
  audio.pending++;
  lock("pending:" + key);
  drawAudioHint();
  audio.chain = audio.chain.then(() =>
    invoke("audio_set", { request })
      .then(takeAudio, (error) => {
        toast(audioErrorText(error), "error");
      })
      .then(() => {
        audio.pending--;
        unlock("pending:" + key);
        drawAudioHint();
      })
  );
}

function drawAudioHint() {
  const hint = document.querySelector("#audio-body .audio-hint");
  if (hint) hint.textContent = audio.pending > 0 ? "正在应用音频设置…" : "在线设备和设置已同步";
}

function holdWithPointer(node, key) {
  node.addEventListener("pointerdown", () => {
    lock("pointer:" + key);
  });
}

function defaultChoice(s, kind, label) {
  const wrap = el("label", "audio-choice");
  wrap.appendChild(el("span", null, label));
  const select = el("select", { "data-audio-default": kind });
  select.appendChild(el("option", { value: "" }, "未设置"));
  for (const d of audioDevices(s, kind)) {
    select.appendChild(el("option", { value: str(d.id) }, typeof d.name === "string" && d.name ? d.name : str(d.id)));
  }
  select.value = audioDefault(s, kind);
  select.disabled = !(s.capabilities && s.capabilities.setDefault === true);
  const key = "default:" + kind;
  select.addEventListener("focus", () => {
    lock("focus:" + key);
  });
  select.addEventListener("blur", () => {
    unlock("focus:" + key);
  });
  holdWithPointer(select, key);
  select.addEventListener("change", () => {
    if (!select.value) return;
    audioRequest({ op: "setDefault", deviceId: select.value, role: "all" }, key);
  });
  wrap.appendChild(select);
  return wrap;
}

function deviceRow(d) {
  const row = el("div", "row audio-device");
  row.dataset.id = str(d.id);
  const text = el("div", "row-text");
  const title = el("div", "row-title");
  title.appendChild(el("span", null, typeof d.name === "string" && d.name ? d.name : str(d.id)));
  if (d.isVirtual === true) title.appendChild(el("span", "tag", "虚拟"));
  text.appendChild(title);
  text.appendChild(el("div", "row-sub", audioLine(d)));
  row.appendChild(text);

  const active = d.state === "active";
  const box = el("div", "volume");
  const volume = typeof d.volumePercent === "number" ? Math.round(d.volumePercent) : 0;
  const slider = el("input", { type: "range", min: "0", max: "100", step: "1" });
  slider.value = String(volume);
  slider.disabled = !(active && d.volumeSupported === true);
  const shown = el("span", "audio-volume", d.muted === true ? "静音" : volume + "%");
  const key = "volume:" + str(d.id);
  holdWithPointer(slider, key);
  slider.addEventListener("keydown", () => {
    lock("key:" + key);
  });
  slider.addEventListener("keyup", () => {
    unlock("key:" + key);
  });
  slider.addEventListener("input", () => {
    shown.textContent = slider.value + "%";
    lock("wait:" + key);
    clearTimeout(audio.timers.get(key));
    audio.timers.set(
      key,
      setTimeout(() => {
        audio.timers.delete(key);
        audioRequest({ op: "setVolume", deviceId: d.id, volumePercent: Number(slider.value) }, key);
        unlock("wait:" + key);
      }, VOLUME_AFTER)
    );
  });
  box.appendChild(slider);
  box.appendChild(shown);
  const mute = el("button", { class: "btn", type: "button" }, d.muted === true ? "取消静音" : "静音");
  mute.disabled = !(active && d.muteSupported === true);
  holdWithPointer(mute, "mute:" + str(d.id));
  mute.addEventListener("click", () => {
    audioRequest({ op: "setMute", deviceId: d.id, muted: d.muted !== true }, "mute:" + str(d.id));
  });
  box.appendChild(mute);
  row.appendChild(box);
  return row;
}

function drawAudio() {
  const body = $("audio-body");
  const s = audio.snapshot;
  if (!s) {
    body.replaceChildren(el("div", "empty", "正在读取 PulseAudio 音频设备…"));
    return;
  }
  if (s.supported === false) {
    body.replaceChildren(el("div", "empty", audioErrorText(s.error)));
    return;
  }
  const parts = [];
  const choices = el("div", "audio-choices");
  choices.appendChild(defaultChoice(s, "output", "默认输出"));
  choices.appendChild(defaultChoice(s, "input", "默认输入"));
  parts.push(choices);
  for (const [kind, heading, none] of [["output", "输出设备", "没有在线的输出设备"], ["input", "输入设备", "没有在线的输入设备"]]) {
    parts.push(el("div", "audio-list-title", heading));
    const devices = audioDevices(s, kind);
    const list = el("div", "rows");
    list.dataset.audioKind = kind;
    if (!devices.length) list.appendChild(el("div", "empty", none));
    for (const d of devices) list.appendChild(deviceRow(d));
    parts.push(list);
  }
  parts.push(el("div", "audio-hint", audio.pending > 0 ? "正在应用音频设置…" : "在线设备和设置已同步"));
  body.replaceChildren(...parts);
}

// Before the first snapshot: the devices are read once the card is in view
// (its page opened), without waiting for 刷新.
export function prepareAudio() {
  $("audio-body").replaceChildren(el("div", "empty", "正在读取 PulseAudio 音频设备…"));
  // Its page shown, wherever the card lies in it.
  const card = $("audio-card").closest("[data-section]") || $("audio-card");
  const firstLook = () => {
    if (audio.snapshot || audio.running) return;
    refreshAudio();
    audio.quiet = true;
  };
  if (typeof IntersectionObserver !== "function") {
    firstLook();
    return;
  }
  const seen = new IntersectionObserver((entries) => {
    if (!entries.some((e) => e.isIntersecting)) return;
    seen.disconnect();
    firstLook();
  });
  seen.observe(card);
}

export function wireAudio() {
  $("audio-refresh").addEventListener("click", refreshAudio);
  // A press ends anywhere; losing the window lets go of every hold.
  document.addEventListener("pointerup", () => {
    unlockWhere("pointer:");
  });
  document.addEventListener("pointercancel", () => {
    unlockWhere("pointer:");
  });
  window.addEventListener("blur", () => {
    unlockWhere("pointer:");
    unlockWhere("key:");
    unlockWhere("focus:");
  });
  listen("audioState", (e) => {
    if (takeAudio(e.payload) && audio.running) audio.again = true;
  });
}
