// The Cloud page and the mailbox rows through the running program against the
// relay stand-in: the unbound page pointing at the relay's status page,
// binding with a code typed on the page, the online line, retention kept by
// the relay, its notification history shown as text and cleared, a routed
// code toasted, and the mailbox test with the relay's answer or error (a hostile
// one cleaned and capped).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openCentre, waitInPage, eventually, readConfig, shot } from "./harness.mjs";
import { startRelay, relayEnv } from "./relay.mjs";
import { recordToasts, waitToastText, toastCount } from "./support/toasts.mjs";
import { confirmInPage } from "./support/confirm.mjs";

const CODE = "480913";
const DEVICE = "dev_e2e_0123456789";
const SHOWN = "dev_e2e_…6789";
let c, relay;

before(async () => {
  c = await openCentre({
    prepare: async (place) => {
      relay = await startRelay(join(place.root, "relay"));
      // The relay's CA and no proxy; the update check goes to the relay too (and finds nothing).
      const env = relayEnv(place.env, relay);
      for (const k of Object.keys(place.env)) if (!(k in env)) delete place.env[k];
      Object.assign(place.env, env);
      await relay.post("/code", { code: CODE, device: DEVICE });
    },
    // Read after prepare, once the relay is up.
    get api() {
      return relay.base;
    },
  });
  await recordToasts(c.page);
  await c.page.click('.nav-item[data-page="cloud"]');
});

after(async () => {
  try {
    if (c) await c.close();
  } finally {
    if (relay) relay.stop();
  }
});

test("unbound: the page points at the relay's status page", async () => {
  await waitInPage(c.page, () => !document.getElementById("cloud-body").hidden);
  assert.equal(await c.page.textContent("#cloud-device"), "在中继服务的状态页查看 6 位绑定码：" + relay.base + "/status");
  assert.equal(await c.page.textContent("#cloud-last"), "尚未收到云端消息");
  assert.equal(await c.page.textContent("#cloud-bind"), "绑定");
  assert.equal(await c.page.textContent("#cloud-ai-hint"), "绑定并连接服务器后可配置");
});

test("a code the relay does not know is refused with the program's error; the right one binds with Enter", async () => {
  await c.page.click("#cloud-bind");
  let since = await toastCount(c.page);
  await c.page.fill("#cloud-code", "111111");
  await c.page.click("#cloud-code-ok");
  await waitInPage(c.page, (s) => window.__toasts.slice(s).some((t) => t.error), since);
  const refused = await c.page.evaluate((s) => window.__toasts.slice(s).find((t) => t.error).text, since);
  // The failure says why in the relay's own words, without the HTTP status.
  assert.equal(refused, "绑定失败：绑定码无效或已过期");
  assert.equal(readConfig(c.place).settings.cloud_device ?? null, null);
  assert.equal(await c.page.isVisible("#cloud-code-row"), true);

  // Enter in the field submits as 确认 does, once.
  since = await toastCount(c.page);
  await c.page.fill("#cloud-code", " " + CODE + " ");
  await c.page.press("#cloud-code", "Enter");
  await waitToastText(c.page, "绑定成功：" + SHOWN, { since });
  assert.equal(c.wire.callsOf("cloud_enroll").length, 2);
  assert.equal(await c.page.isHidden("#cloud-code-row"), true);
  await waitInPage(c.page, (d) => document.getElementById("cloud-device").textContent === "已绑定 " + d + " · 云端在线", SHOWN);
  assert.equal(await c.page.textContent("#cloud-bind"), "重新绑定");
  assert.equal(await c.page.isVisible("#cloud-pill"), true);
  assert.equal(readConfig(c.place).settings.cloud_device, DEVICE);
  const auths = await relay.entries("ws-auth");
  assert.equal(auths.at(-1).device, DEVICE);
  await waitInPage(c.page, () => document.getElementById("cloud-ai-hint").textContent === "未配置 Key，当前使用规则摘要");
  await shot(c.page, "cloud-live-bound");
});

test("retention is kept by the relay and marked on the page", async () => {
  await c.page.click('#cloud-retention [data-days="7"]');
  await waitInPage(c.page, () => document.querySelector('#cloud-retention [data-days="7"]').getAttribute("aria-pressed") === "true");
  const state = await relay.get("/state");
  assert.equal(state.settings[DEVICE].retention_days, 7);
  assert.equal(await c.page.getAttribute('#cloud-retention [data-days="30"]', "aria-pressed"), "false");
});

test("the relay's notification history shows as text and is cleared on the relay", async () => {
  const ts = Date.now() - 3600000;
  await relay.post("/history", { device: DEVICE, items: [
    { app: "<b>银行</b>", code: "271828", summary: "<img src=x onerror=alert(1)>", kind: "sms", category: "验证码", ts },
    { summary: "周报已送达", kind: "mail", ts: ts - 60000 },
  ] });
  await c.page.click("#cloud-history-open");
  await waitInPage(c.page, () => document.querySelectorAll("#cloud-history .cloud-item").length === 2);
  assert.equal(await c.page.textContent("#cloud-history-line"), "服务器保留 7 天 · 2 条");
  const items = await c.page.$$eval("#cloud-history .cloud-item .row-title", (rs) => rs.map((r) => r.textContent));
  assert.deepEqual(items, ["<b>银行</b>验证码 271828", "邮件"]);
  assert.match(await c.page.textContent("#cloud-history .cloud-item .row-sub"), /^<img src=x onerror=alert\(1\)> · 验证码 · \d\d-\d\d \d\d:\d\d$/);
  assert.equal(await c.page.$$eval("#cloud-history img, #cloud-history b", (n) => n.length), 0);
  const history = (await relay.entries("http")).filter((e) => e.target.startsWith("/v1/history"));
  assert.ok(history.length >= 1 && history.every((e) => e.verdict === "ok"));
  await shot(c.page, "cloud-live-history");

  const since = await toastCount(c.page);
  await c.page.click("#cloud-history-clear");
  assert.equal(await confirmInPage(c.page), "清空服务器上的通知历史？");
  await waitToastText(c.page, "已清空", { since });
  await waitInPage(c.page, () => document.querySelector("#cloud-history .empty") && document.querySelector("#cloud-history .empty").textContent === "没有记录");
  assert.equal((await relay.get("/state")).history[DEVICE], undefined);
});

test("a routed code from the relay is toasted", async () => {
  const since = await toastCount(c.page);
  await relay.post("/ws/send", { text: JSON.stringify({ t: "route", qid: "R7", frame: { t: "clip.text", text: "验证码 314159" } }) });
  await waitToastText(c.page, "验证码已复制到剪贴板", { since });
});

test("the mailbox test: the relay's error in the status line, then its answer", async () => {
  await c.page.click('.nav-item[data-page="settings"]');
  await c.page.evaluate(() => (document.querySelector("details.advanced").open = true));
  await relay.post("/script", { path: "/v1/mail/test", status: 502, text: "<html>", times: 1 });
  await c.page.fill("#mail-user", "me@example.com");
  await c.page.fill("#mail-pass", "mail-pass-0c1d");
  await c.page.click("#mail-test");
  await waitInPage(c.page, () => document.getElementById("mail-status").textContent === "服务器返回 HTTP 502");
  assert.equal(await c.page.inputValue("#mail-pass"), "mail-pass-0c1d");
  // A hostile message: control characters, then far more text than a line holds.
  await relay.post("/script", {
    path: "/v1/mail/test",
    status: 400,
    repeat: { before: '{"ok":false,"error":{"message":"' + "\\u0001".repeat(50000) + "拒绝", text: "a", count: 200000, after: '"}}' },
    times: 1,
  });
  await c.page.click("#mail-test");
  const hostile = "拒绝" + "a".repeat(997) + "…（HTTP 400）";
  await waitInPage(c.page, (want) => document.getElementById("mail-status").textContent === want, hostile);
  const since = await toastCount(c.page);
  await c.page.click("#mail-test");
  await waitInPage(c.page, () => document.getElementById("mail-status").textContent === "已保存，IMAP 连接正常");
  await waitToastText(c.page, "邮箱已保存", { since });
  assert.equal(await c.page.inputValue("#mail-pass"), "");
  const mail = (await relay.entries("http")).filter((e) => e.target === "/v1/mail/test");
  assert.equal(mail.length, 3);
  assert.ok(mail.every((e) => e.verdict === "ok"));
});
