// The real pages in Chromium through the page host of the headless program:
// calls resolve and reject with the program's own texts, and a later launch's
// --send reaches the page as a toast.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { makePlace, startProgram, stopProgram, launch, launchBrowser, waitInPage } from "./harness.mjs";

let place, program, browser, page;
const problems = [];

before(async () => {
  place = makePlace();
  program = startProgram(place);
  const url = await program.url;
  browser = await launchBrowser();
  page = await browser.newPage();
  // What the page itself asks for must all be served (the browser's own
  // favicon request carries no token and is refused, as it should be).
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) problems.push(r.status() + " " + r.url());
  });
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(url);
  await waitInPage(page, () => typeof window.zelto === "object");
});

after(async () => {
  if (browser) await browser.close();
  if (program) await stopProgram(program);
  if (place) place.remove();
});

test("diagnostics_text resolves with the program's report", async () => {
  const report = await page.evaluate(() => window.zelto.invoke("diagnostics_text"));
  assert.match(report, /^Zelto 0\.6\.14 · linux\nlog: .*app\.log\n\n/);
  // The page shows the program's version, read through the same bridge.
  await waitInPage(page, () => document.getElementById("version-line").textContent === "v0.6.14");
  assert.deepEqual(problems, []);
});

test("an unknown command and bad arguments reject with the exact texts", async () => {
  const unknown = await page.evaluate(() => window.zelto.invoke("Get_state").then(() => "resolved", (e) => e));
  assert.equal(unknown, "Command Get_state not found");
  const badReq = await page.evaluate(() =>
    window.zelto.invoke("answer_pair", { req: "5", accept: true }).then(() => "resolved", (e) => e));
  assert.equal(badReq, 'invalid args `req` for command `answer_pair`: invalid type: string "5", expected u64');
  const missing = await page.evaluate(() =>
    window.zelto.invoke("answer_pair", { req: 5 }).then(() => "resolved", (e) => e));
  assert.equal(missing, "invalid args `accept` for command `answer_pair`: command answer_pair missing required key accept");
  const bytes = await page.evaluate(() =>
    window.zelto.invoke("answer_pair", new Uint8Array([1, 2, 3]).buffer).then(() => "resolved", (e) => e));
  assert.equal(bytes,
    "invalid args `req` for command `answer_pair`: command answer_pair expected a value for key req but the IPC call used a bytes payload");
});

test("the pages' policy keeps inline scripts out", async () => {
  const ran = await page.evaluate(() => {
    const s = document.createElement("script");
    s.textContent = "window.__inline = true";
    document.head.appendChild(s);
    return window.__inline === true;
  });
  assert.equal(ran, false);
});

test("the window functions do nothing in a browser", async () => {
  const label = await page.evaluate(() => {
    window.zelto.window.close();
    window.zelto.window.minimize();
    return window.zelto.window.label;
  });
  assert.equal(label, "main");
  assert.equal(await page.evaluate(() => document.visibilityState), "visible");
});

test("a later launch with --send and no paired phone brings an error toast", async () => {
  await page.evaluate(() => {
    window.__toasts = [];
    window.__unlisten = window.zelto.listen("toast", (e) => window.__toasts.push(e.payload));
  });
  const later = await launch(place, ["--send", "a.png"]);
  assert.equal(later.code, 0, later.stderr);
  await waitInPage(page, () => window.__toasts.length > 0);
  const toasts = await page.evaluate(() => window.__toasts);
  assert.deepEqual(toasts[0], { kind: "error", text: "没有已配对的手机" });
  // The page shows it, as text.
  await page.waitForSelector(".toast.error");
  assert.equal(await page.textContent(".toast.error"), "没有已配对的手机");
  // After unlisten, the listener hears nothing more.
  await page.evaluate(() => window.__unlisten());
  // A new toast replaces the one shown: wait for a new element.
  await page.evaluate(() => (document.querySelector(".toast.error").dataset.seen = "1"));
  const again = await launch(place, ["--send", "b.png"]);
  assert.equal(again.code, 0, again.stderr);
  await waitInPage(page, () => !!document.querySelector(".toast.error:not([data-seen])"));
  assert.equal(await page.evaluate(() => window.__toasts.length), 1);
});
