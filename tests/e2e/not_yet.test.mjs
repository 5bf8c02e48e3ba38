// The guard of the not-yet table: every row, called through the real bridge
// with the double passing everything through, answers exactly the program's
// "is not built yet" text. A row that fails here has a handler now: remove it,
// and the page tests run against the real command.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { openCentre } from "./harness.mjs";
import { NOT_YET, notYetText } from "./support/not-yet.js";

let centre;

before(async () => {
  centre = await openCentre();
});

after(async () => {
  if (centre) await centre.close();
});

test("every row of the not-yet table answers the program's not-built text", async () => {
  const answers = await centre.page.evaluate(
    (rows) => Promise.all(rows.map((r) => window.zelto.invoke(r.cmd, r.args).then((v) => ({ ok: v }), (e) => ({ error: e })))),
    NOT_YET.map((r) => ({ cmd: r.cmd, args: r.args })));
  const wrong = [];
  NOT_YET.forEach((row, i) => {
    if (answers[i].error !== notYetText(row.cmd)) wrong.push(row.cmd + " → " + JSON.stringify(answers[i]));
  });
  assert.deepEqual(wrong, []);
  // They all went through to the program: the double scripted none of them.
  for (const row of NOT_YET) assert.ok(centre.wire.callsOf(row.cmd).some((c) => !c.scripted && c.reply), row.cmd);
});

test("the table has one row per command and names what brings it", () => {
  const names = NOT_YET.map((r) => r.cmd);
  assert.equal(new Set(names).size, names.length);
  for (const row of NOT_YET) {
    assert.ok(row.by && typeof row.by === "string", row.cmd);
    assert.ok("value" in row.answer || "error" in row.answer, row.cmd);
  }
});
