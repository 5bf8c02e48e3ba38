// The cloud relay through the page host of the whole program, against the
// relay stand-in: enrolment from a page, a routed text arriving as
// "cloud-clip", the state without the device secret, and no secret in the
// log, on standard error, in a command's answer or in an event.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { makePlace, startProgram, stopProgram, launchBrowser, waitInPage } from "./harness.mjs";
import { startRelay, relayEnv } from "./relay.mjs";

const CODE = "480913";
const MAIL_PASS = "mail-pass-7f3c9e";
const AI_KEY = "sk-ai-key-51d0b2";
let place, relay, program, browser, page;

const invoke = (cmd, args) =>
  page.evaluate(([c, a]) => window.zelto.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ error: e })), [cmd, args]);

before(async () => {
  place = makePlace();
  relay = await startRelay(join(place.root, "relay"));
  place.env = relayEnv(place.env, relay);
  await relay.post("/code", { code: CODE, device: "dev_e2e_0123456789" });
  program = startProgram(place);
  const url = await program.url;
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(url);
  await waitInPage(page, () => typeof window.zelto === "object");
  await page.evaluate(() => {
    window.__events = [];
    for (const name of ["cloud", "cloud-clip"]) window.zelto.listen(name, (e) => window.__events.push(e));
  });
});

after(async () => {
  if (browser) await browser.close();
  if (program) await stopProgram(program);
  if (relay) relay.stop();
  if (place) place.remove();
});

test("a page enrols the PC and the push channel comes up", async () => {
  const wrong = await invoke("cloud_enroll", { code: "12345", name: null });
  assert.deepEqual(wrong, { error: "请输入 6 位数字绑定码（在 127.0.0.1 上查看）" });
  const enrolled = await invoke("cloud_enroll", { code: ` ${CODE} `, name: "书房" });
  assert.deepEqual(enrolled, { ok: { device: "dev_e2e_…6789", name: "书房" } });
  const http = await relay.entries("http");
  assert.equal(http.length, 1);
  assert.equal(http[0].target, "/v1/enroll");
  await waitInPage(page, () => window.__events.some((e) => e.event === "cloud" && e.payload.connected === true));
  const auths = await relay.entries("ws-auth");
  assert.equal(auths.at(-1).verdict, "ok");
  assert.equal(auths.at(-1).device, "dev_e2e_0123456789");
  const status = await invoke("cloud_status", {});
  assert.equal(status.ok.connected, true);
  assert.equal(status.ok.bound, true);
  assert.equal(status.ok.device, "dev_e2e_…6789");
  assert.equal(status.ok.api, relay.base);
});

test("a routed text arrives as cloud-clip", async () => {
  await relay.post("/ws/send", {
    text: JSON.stringify({ t: "route", qid: "R1", frame: { t: "clip.text", text: "路由来的文字" } }),
  });
  await waitInPage(page, () => window.__events.some((e) => e.event === "cloud-clip"));
  const clip = await page.evaluate(() => window.__events.find((e) => e.event === "cloud-clip"));
  assert.deepEqual(clip.payload, { text: "路由来的文字" });
  // The clip state took it: in the history as from the phone.
  const history = await invoke("clip_history", {});
  assert.ok(history.ok.some((it) => it.text === "路由来的文字" && it.from === "phone"), JSON.stringify(history));
  const frames = (await relay.entries("ws-frame")).map((e) => e.frame);
  assert.ok(frames.some((f) => f && f.t === "ack" && f.id === "R1"));
});

test("the relay's requests answer the page, signed", async () => {
  const prefs = await invoke("cloud_update_prefs", { notifications: null, retention: 7, mail: true, deepseekKey: ` ${AI_KEY} ` });
  assert.equal(prefs.ok.retention, 7);
  const mail = await invoke("cloud_mail_test", { user: " me@example.com ", pass: MAIL_PASS });
  assert.deepEqual(mail, { ok: { sent: true } });
  const server = await invoke("cloud_server_settings", {});
  assert.equal(server.ok.ai_key_set, true);
  const history = await invoke("cloud_history", { before: null, limit: null });
  assert.equal(history.ok.total, 0);
  const negative = await invoke("cloud_history", { before: null, limit: -1 });
  assert.match(negative.error, /^invalid args `limit` for command `cloud_history`/);
  await relay.post("/script", { path: "/v1/devices", status: 502, text: "<html>", times: 1 });
  assert.deepEqual(await invoke("cloud_server_devices", {}), { error: "服务器返回 HTTP 502" });
  const signed = (await relay.entries("http")).filter((e) => e.target !== "/v1/enroll");
  assert.ok(signed.length >= 5);
  for (const e of signed) assert.equal(e.verdict, "ok", e.target);
});

test("the state keeps the device secret to itself", async () => {
  const state = await invoke("get_state", {});
  assert.ok(state.ok, JSON.stringify(state));
  assert.equal(state.ok.settings.cloud_secret, null);
  assert.equal(state.ok.settings.cloud_device, "dev_e2e_0123456789");
});

test("no secret reaches the log, standard error, an answer or an event", async () => {
  // A push with a code and a relay error add their own log lines first.
  await relay.post("/ws/send", {
    text: JSON.stringify({ t: "push", qid: "P1", data: { category: "verification", app: "银行", code: "271828" } }),
  });
  await relay.post("/ws/send", { text: JSON.stringify({ t: "error", code: "E9", message: "稍后再试" }) });
  await waitInPage(page, () => window.__events.some((e) => e.payload && e.payload.push === true));
  const config = JSON.parse(readFileSync(join(place.data, "config.json"), "utf8"));
  const seed = config.settings.cloud_secret;
  assert.match(seed, /^[0-9a-f]{64}$/);
  const secrets = [seed, seed.toUpperCase(), MAIL_PASS, AI_KEY, CODE];
  const places = {
    "app.log": readFileSync(join(place.data, "app.log"), "utf8"),
    stderr: program.stderr(),
    events: JSON.stringify(await page.evaluate(() => window.__events)),
    status: JSON.stringify(await invoke("cloud_status", {})),
    state: JSON.stringify(await invoke("get_state", {})),
  };
  assert.match(places["app.log"], /\[cloud\] enrolled as dev_e2e_0123456789/);
  for (const [where, textOf] of Object.entries(places)) {
    for (const s of secrets) assert.ok(!textOf.includes(s), `${where} holds a secret`);
  }
});

test("a restart with the relay on connects at start-up", async () => {
  const before = (await relay.entries("ws-auth")).length;
  await stopProgram(program);
  program = startProgram(place);
  await program.url;
  const deadline = Date.now() + 30000;
  for (;;) {
    const auths = await relay.entries("ws-auth");
    if (auths.length > before) {
      assert.equal(auths.at(-1).verdict, "ok");
      assert.equal(auths.at(-1).device, "dev_e2e_0123456789");
      break;
    }
    assert.ok(Date.now() < deadline, "no connection after the restart");
    await new Promise((r) => setTimeout(r, 50));
  }
});
