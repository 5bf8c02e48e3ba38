// The management centre's Settings page, apart from the audio panel
// (audio.js) and the version (update.js): the theme, starting with the
// session, "Send To", the two hotkeys, starting the phone's service over USB
// and the mailbox the relay reads.
import { call, invoke, ignore } from "../lib/bridge.js";
import { $, markChoice, setText, str, toast } from "../lib/dom.js";
import { getState, settings } from "./state.js";
import { theme } from "./rules.js";
import { setTheme } from "./frame.js";
import { openHotkey } from "./sheets/hotkey.js";

// A stored hotkey the program refused (at start, or taken by another program)
// works nowhere: it shows as not set, with the reason.
function hotkeyHint(stored, refused, use, unset) {
  if (typeof refused === "string" && refused) return "未设置 · " + refused;
  return stored ? "当前 " + stored + " · " + use : "未设置 · " + unset;
}
const MISSING_ADB = "未找到 adb。请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。";

export function renderSettings(st) {
  const set = settings();
  $("autostart").checked = st.autostart === true;
  $("sendto").checked = st.sendto === true;
  const adb = typeof st.adb === "string";
  setText("adb-line", adb ? "adb：" + st.adb : MISSING_ADB);
  // A path in the monospace face; the hint in the text's own.
  $("adb-line").classList.toggle("path", adb);
  const refused = st.hotkeyRefusals && typeof st.hotkeyRefusals === "object" ? st.hotkeyRefusals : {};
  setText("hotkey-hint", hotkeyHint(set.hotkey, refused.hotkey, "按一次显示，再按一次收进托盘", "按一次显示，再按一次收进托盘"));
  setText(
    "quick-hotkey-hint",
    hotkeyHint(set.quick_hotkey, refused.quick_hotkey, "搜索、复制并粘贴最近记录", "无法从其他应用快速呼出")
  );
  markChoice("theme-choice", "themeChoice", theme(set.theme));
}

function mailTest() {
  const user = $("mail-user").value.trim();
  const pass = $("mail-pass").value;
  if (!user || !pass) {
    toast("请输入邮箱和授权码", "error");
    return;
  }
  setText("mail-status", "连接中…");
  invoke("cloud_mail_test", { user, pass }).then(
    () => {
      setText("mail-status", "已保存，IMAP 连接正常");
      $("mail-pass").value = "";
      toast("邮箱已保存");
    },
    (error) => {
      setText("mail-status", str(error));
    }
  );
}

export function wireSettings() {
  for (const b of $("theme-choice").querySelectorAll("button")) {
    b.addEventListener("click", (e) => {
      const value = e.currentTarget.dataset.themeChoice;
      setTheme(value);
      markChoice("theme-choice", "themeChoice", value);
      call("set_settings", { patch: { theme: value } }).catch(ignore);
    });
  }
  $("autostart").addEventListener("change", (e) => {
    call("set_autostart", { on: e.target.checked }).catch(() => {
      getState().catch(ignore);
    });
  });
  $("sendto").addEventListener("change", (e) => {
    const on = e.target.checked;
    call("set_sendto", { on }).then(
      () => {
        if (on) toast("已添加：在文件上右键 → 发送到 Zelto 手机（GNOME 文件、Nemo 在「脚本」子菜单中）");
      },
      () => {
        getState().catch(ignore);
      }
    );
  });
  $("hotkey-change").addEventListener("click", () => {
    openHotkey(false);
  });
  $("quick-hotkey-change").addEventListener("click", () => {
    openHotkey(true);
  });
  $("adb-start").addEventListener("click", (e) => {
    const button = e.currentTarget;
    button.disabled = true;
    call("adb_start")
      .then((text) => {
        toast(str(text));
      })
      .catch(ignore)
      .then(() => {
        button.disabled = false;
      });
  });
  $("mail-test").addEventListener("click", mailTest);
}
