// The management centre's Devices page: every paired device with its status,
// sending files, stopping a phone's service, its alias and unpairing; while
// several phones are online, the one the Home panel controls is chosen here.
import { call, ignore } from "../lib/bridge.js";
import { $, el, str } from "../lib/dom.js";
import { confirmAction } from "../lib/confirm.js";
import { centre, getState, phoneTarget, render } from "./state.js";
import { peerStatus } from "./rules.js";
import { openAlias } from "./sheets/alias.js";

export function renderDevices(st, g) {
  const list = $("device-list");
  if (!g.peers.length) {
    list.replaceChildren(el("div", "empty", "没有设备"));
    return;
  }
  const choosable = g.phones.length > 1;
  const target = phoneTarget(g);
  const rows = g.peers.map((p) => {
    const isPhone = p.connected === true && !p.app && p.platform !== "windows";
    const row = el("div", "row device" + (choosable && isPhone ? " choosable" : "") + (choosable && target && target.id === p.id ? " chosen" : ""));
    row.dataset.id = str(p.id);
    const text = el("div", "row-text");
    const title = el("div", "row-title");
    title.appendChild(el("span", "device-name", str(p.name)));
    if (typeof p.alias === "string" && p.alias) title.appendChild(el("span", "tag", str(p.model)));
    if (p.app === "quillfen") title.appendChild(el("span", "tag accent", "Quillfen"));
    text.appendChild(title);
    const line = el("div", "row-sub status");
    line.appendChild(el("span", "dot" + (p.connected === true ? " on" : "")));
    line.appendChild(el("span", "device-status", peerStatus(p)));
    text.appendChild(line);
    row.appendChild(text);

    const actions = el("div", "row-actions");
    if (p.connected === true) {
      const send = el("button", { class: "btn", type: "button", disabled: !!p.app }, "发送文件");
      send.addEventListener("click", () => {
        call("pick_and_send", { peer: p.id }).catch(ignore);
      });
      actions.appendChild(send);
    }
    if (isPhone) {
      const stop = el("button", { class: "btn", type: "button" }, "停止手机服务");
      stop.addEventListener("click", () => {
        confirmAction("停止「" + str(p.name) + "」上的 Zelto 服务？之后需要在手机上或用数据线重新启动。", { ok: "停止服务", danger: true })
          .then((yes) => yes && call("stop_phone_service", { id: p.id }))
          .catch(ignore);
      });
      actions.appendChild(stop);
    }
    const alias = el("button", { class: "btn", type: "button" }, "备注");
    alias.addEventListener("click", () => {
      openAlias(p);
    });
    actions.appendChild(alias);
    const unpair = el("button", { class: "btn danger-text", type: "button" }, "取消配对");
    unpair.addEventListener("click", () => {
      confirmAction("取消与「" + str(p.name) + "」的配对？之后需要重新扫码。", { ok: "取消配对", danger: true })
        .then((yes) => yes && call("unpair", { id: p.id }).then(getState))
        .catch(ignore);
    });
    actions.appendChild(unpair);
    row.appendChild(actions);

    if (choosable && isPhone) {
      row.addEventListener("click", (e) => {
        if (e.target.closest("button")) return;
        centre.chosenPhone = p.id;
        render();
      });
    }
    return row;
  });
  list.replaceChildren(...rows);
}
