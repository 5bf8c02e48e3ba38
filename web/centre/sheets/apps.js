// The app-notification sheet: every phone app that has sent a notification,
// each with a switch for whether it may show on this PC.
import { call, ignore } from "../../lib/bridge.js";
import { $, closesOnBackdrop, el, str } from "../../lib/dom.js";

export function openAppNotifications() {
  const list = $("apps-list");
  list.replaceChildren();
  $("sheet-apps").hidden = false;
  call("notif_apps")
    .then((apps) => {
      apps = Array.isArray(apps) ? apps.filter((a) => a && typeof a === "object") : [];
      if (!apps.length) {
        list.replaceChildren(
          el("div", "empty", "还没有收到过手机通知。手机上开启「手机通知同步」后，发来通知的 App 会出现在这里。")
        );
        return;
      }
      const rows = apps.map((a) => {
        const row = el("label", "row app-row");
        const text = el("div", "row-text");
        text.appendChild(el("div", "row-title", str(a.name)));
        text.appendChild(el("div", "row-sub", str(a.pkg)));
        row.appendChild(text);
        const sw = el("span", "switch");
        const box = el("input", { type: "checkbox" });
        box.checked = a.muted !== true;
        box.addEventListener("change", () => {
          call("set_app_muted", { pkg: a.pkg, muted: !box.checked }).catch(ignore);
        });
        sw.appendChild(box);
        sw.appendChild(el("span", "knob"));
        row.appendChild(sw);
        return row;
      });
      list.replaceChildren(...rows);
    })
    .catch(ignore);
}

export function closeAppNotifications() {
  $("sheet-apps").hidden = true;
}

export function wireAppsSheet() {
  $("apps-done").addEventListener("click", closeAppNotifications);
  closesOnBackdrop("sheet-apps", closeAppNotifications);
}
