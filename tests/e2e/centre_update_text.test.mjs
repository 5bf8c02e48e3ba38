// A version text from the update server as long as the program passes on
// (cleaned and capped at 1,000 characters): words, one word without a
// space, Chinese. Each is shown within the space it has, at the smallest
// window and the usual one: the title bar's badge leaves the window's own
// buttons whole and inside the window, the breadcrumb stays one line, the
// version row's text one line ending in "…", its button inside the row; the
// whole text is in their tooltips and in the confirmation, whose buttons stay
// in sight. Screenshots go to build/test/page-shots/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openCentre, waitInPage, shot, startHttps } from "./harness.mjs";

const SMALLEST = { width: 860, height: 620 };
const USUAL = { width: 1120, height: 760 };
const CURRENT = "0.6.14";

// A version of exactly 1,000 characters (code points) that begins as a newer one.
function thousand(unit) {
  let text = "9.0.0-";
  while ([...text].length < 1000) text += unit;
  return [...text].slice(0, 999).join("") + "z";
}
const VERSIONS = [
  ["words", thousand("release notes of a server that says too much ")],
  ["one-word", thousand("x")],
  ["chinese", thousand("这一版修复了很多问题并且说明写得很长")],
];

let c, https;

before(async () => {
  https = await startHttps(join("/tmp", "zelto-e2e-update-text-" + process.pid));
  c = await openCentre({
    api: https.base,
    env: { CURL_CA_BUNDLE: https.ca },
    // The page's clock stands still: no quiet check comes before the test's own.
    clock: { time: new Date("2026-03-10T12:00:00+08:00") },
  });
});

after(async () => {
  if (c) await c.close();
  if (https) https.stop();
});

// Where everything that shows the version lies, and how many lines each text takes.
const layout = () =>
  c.page.evaluate(() => {
    const box = (n) => n.getBoundingClientRect();
    // The lines of its text: the tops of the boxes of its text nodes.
    const lines = (n) => {
      const tops = new Set();
      const walk = document.createTreeWalker(n, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(t);
        for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
      }
      return tops.size;
    };
    // A button's text in its label: where it lies, and whether it is cut with "…" or whole.
    const label = (n) => {
      const l = n.querySelector(".btn-label");
      return l && { box: box(l).toJSON(), ellipsis: getComputedStyle(l).textOverflow === "ellipsis", cut: l.scrollWidth > l.clientWidth };
    };
    const shown = (n) => ({ text: n.textContent, title: n.getAttribute("title"), lines: lines(n), box: box(n).toJSON(), label: label(n) });
    const line = document.getElementById("version-line");
    return {
      width: window.innerWidth,
      buttons: [...document.querySelectorAll(".titlebar .win-btn")].map((b) => box(b).toJSON()),
      badge: shown(document.getElementById("update-badge")),
      crumb: { ...shown(document.getElementById("crumb")), cut: document.getElementById("crumb").scrollWidth > document.getElementById("crumb").clientWidth },
      row: box(line.closest(".row")).toJSON(),
      rowTitle: shown(line.closest(".row").querySelector(".row-title")),
      line: { ...shown(line), textOverflow: getComputedStyle(line).textOverflow },
      button: shown(document.getElementById("update-button")),
    };
  });

// The label lies within its button (its start never cut off), and a label
// cut by the width ends with "…".
function checkLabel(node, what) {
  assert.ok(node.label, what + ": no label");
  const [b, t] = [node.box, node.label.box];
  assert.ok(t.left >= b.left - 0.5 && t.right <= b.right + 0.5, what + ": the text outside its button " + JSON.stringify({ b, t }));
  assert.ok(!node.label.cut || node.label.ellipsis, what + ": cut without an ellipsis");
}

function checkLayout(l, latest, what) {
  // The window's own buttons: whole, in order, inside the window.
  assert.equal(l.buttons.length, 3, what);
  for (const b of l.buttons) {
    assert.equal(Math.round(b.width), 46, what + ": a window button squeezed");
    assert.ok(b.left >= 0 && b.right <= l.width + 0.5, what + ": a window button outside the window " + JSON.stringify(b));
  }
  assert.ok(l.badge.box.right <= l.buttons[0].left + 0.5, what + ": the badge over the window's buttons");
  assert.equal(l.badge.lines, 1, what + ": the badge");
  assert.ok(l.badge.text.startsWith("有新版本 v9.0.0-") && l.badge.text.endsWith("…"), what + ": " + l.badge.text);
  assert.equal(l.badge.title, "有新版本 v" + latest, what + ": the badge's tooltip");
  checkLabel(l.badge, what + ": the badge");
  // The breadcrumb: the page's name, whole, on one line.
  assert.equal(l.crumb.text, "设置", what);
  assert.equal(l.crumb.lines, 1, what + ": the breadcrumb");
  assert.equal(l.crumb.cut, false, what + ": the breadcrumb cut");
  assert.ok(l.crumb.box.right <= l.badge.box.left + 0.5, what + ": the breadcrumb under the badge");
  // The version row: its name and its text one line each, the text ending in "…".
  assert.equal(l.rowTitle.text, "版本", what);
  assert.equal(l.rowTitle.lines, 1, what + ": 版本");
  assert.equal(l.line.lines, 1, what + ": the version line");
  assert.ok(l.line.text.startsWith("v" + CURRENT + " · 有新版本 v9.0.0-") && l.line.text.endsWith("…"), what + ": " + l.line.text);
  assert.equal(l.line.textOverflow, "ellipsis", what);
  assert.equal(l.line.title, "v" + CURRENT + " · 有新版本 v" + latest, what + ": the version line's tooltip");
  assert.ok(l.line.box.width >= 100, what + ": the version line has room " + l.line.box.width);
  // Its button: one line, inside the row.
  assert.equal(l.button.lines, 1, what + ": the button");
  assert.ok(l.button.box.right <= l.row.right + 0.5 && l.button.box.left >= l.row.left, what + ": the button outside its row");
  assert.equal(l.button.title, "更新到 v" + latest, what + ": the button's tooltip");
  checkLabel(l.button, what + ": the button");
}

for (const [name, latest] of VERSIONS) {
  test("a version of 1,000 characters (" + name + ") is shown within its space", async () => {
    assert.equal([...latest].length, 1000);
    https.routes({
      "/v1/update?platform=linux": { body: JSON.stringify({ data: { version: latest, url: "/files/zelto", sha256: "00".repeat(32) } }) },
    });
    // A new page: nothing of the last version stays.
    await c.page.setViewportSize(SMALLEST);
    await c.page.reload();
    await waitInPage(c.page, () => document.documentElement.dataset.started === "1");
    await c.page.click('.nav-item[data-page="settings"]');
    const from = c.wire.seq();
    await c.page.click("#update-button");
    const check = await c.wire.waitForCall("check_update", () => true, { replied: true, after: from });
    assert.equal(check.reply.value.latest, latest, "the program passes the whole text on");

    // The confirmation holds the whole text and keeps its buttons in sight.
    await c.page.waitForSelector("#confirm [role=alertdialog]");
    assert.equal(await c.page.textContent("#confirm-text"), "发现新版本 v" + latest + "（当前 v" + CURRENT + "）。现在下载并重启 Zelto？");
    const sight = await c.page.evaluate(() =>
      ["confirm-ok", "confirm-cancel"].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
      }));
    assert.deepEqual(sight, [true, true], "the confirmation's buttons in sight");
    await shot(c.page, "update-long-" + name + "-confirm");
    await c.page.click("#confirm-cancel");
    await c.page.waitForSelector("#confirm", { state: "detached" });

    await waitInPage(c.page, () => !document.getElementById("update-badge").hidden);
    for (const [size, label] of [[SMALLEST, "smallest"], [USUAL, "usual"]]) {
      await c.page.setViewportSize(size);
      checkLayout(await layout(), latest, name + " at the " + label + " window");
      await shot(c.page, "update-long-" + name + "-" + label);
    }

    // The badge's confirmation has the whole text too.
    await c.page.click("#update-badge");
    await c.page.waitForSelector("#confirm [role=alertdialog]");
    assert.equal(await c.page.textContent("#confirm-text"), "下载并安装 v" + latest + "？完成后 Zelto 会自动重启。");
    await c.page.click("#confirm-cancel");
    await c.page.waitForSelector("#confirm", { state: "detached" });
  });
}
