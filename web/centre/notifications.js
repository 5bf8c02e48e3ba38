// The management centre's Notifications page: its setting switches (frame.js
// wires those), the rows shown only while phone notifications are on, the
// per-app choice and a test notification.
import { call, ignore } from "../lib/bridge.js";
import { $, toast } from "../lib/dom.js";
import { settings } from "./state.js";
import { openAppNotifications } from "./sheets/apps.js";

export function renderNotifications() {
  const set = settings();
  for (const row of document.querySelectorAll("[data-when-notifications]")) row.hidden = set.phone_notifications !== true;
}

export function wireNotifications() {
  $("open-app-notifs").addEventListener("click", () => {
    openAppNotifications();
  });
  $("test-notification").addEventListener("click", () => {
    call("test_notification")
      .then(() => {
        toast("已发送，桌面通知里应该能看到");
      })
      .catch(ignore);
  });
}
