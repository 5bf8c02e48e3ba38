// scripts/check-web-imports on small trees: each circle is named module by
// module, whatever the form of its imports; what is not a static import of a
// relative path is not followed; a tree without a circle passes silently; a
// tree it cannot read whole is an error, not a pass.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const check = resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts/check-web-imports");

function run(files) {
  const root = mkdtempSync(join(tmpdir(), "zelto-imports-"));
  try {
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(root, name)), { recursive: true });
      writeFileSync(join(root, name), text);
    }
    const r = spawnSync(process.execPath, [check, root], { encoding: "utf8" });
    return { status: r.status, out: r.stdout, err: r.stderr };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const CASES = [
  {
    name: "a state module and one render, the others asking it: no circle",
    files: {
      "web/lib/dom.js": "export const el = 1;\n",
      "web/files/state.js": 'import { el } from "../lib/dom.js";\nexport function render() {}\n',
      "web/files/loading.js": 'import { render } from "./state.js";\n',
      "web/files/drawing.js": 'import { go } from "./loading.js";\nimport { S } from "./state.js";\n',
      "web/files/main.js": 'import "./drawing.js";\nimport {\n  go,\n} from "./loading.js";\n',
    },
    status: 0,
    out: "",
  },
  {
    name: "two modules importing each other",
    files: {
      "web/files/drawing.js": 'import { go } from "./loading.js";\n',
      "web/files/loading.js": 'import { render } from "./drawing.js";\n',
    },
    status: 1,
    out: "web/files/drawing.js -> web/files/loading.js -> web/files/drawing.js\n",
    err: "check-web-imports: 2 modules of web/ import one another in a circle\n",
  },
  {
    name: "a circle across folders through a re-export, a bare import and a multi-line import",
    files: {
      "web/a/one.js": 'export { two } from "../b/two.js";\n',
      "web/b/two.js": 'import "./three.js";\n',
      "web/b/three.js": 'import {\n  one,\n  other,\n} from "../a/one.js";\n',
      "web/b/apart.js": 'export * from "./two.js";\n',
    },
    status: 1,
    out: "web/a/one.js -> web/b/two.js -> web/b/three.js -> web/a/one.js\n",
  },
  {
    name: "two tangles of one hub: every module named in a circle",
    files: {
      "web/files/drawing.js": 'import "./loading.js";\nimport "./places.js";\n',
      "web/files/loading.js": 'import "./drawing.js";\n',
      "web/files/places.js": 'import "./drawing.js";\n',
      "web/files/self.js": 'import { me } from "./self.js";\nexport const me = 1;\n',
    },
    status: 1,
    out: "web/files/drawing.js -> web/files/loading.js -> web/files/drawing.js\n" +
      "web/files/places.js -> web/files/drawing.js -> web/files/places.js\n" +
      "web/files/self.js -> web/files/self.js\n",
    err: "check-web-imports: 4 modules of web/ import one another in a circle\n",
  },
  {
    name: "comments, texts, import() and other sites' modules are not static imports",
    files: {
      "web/x.js": [
        '// import { y } from "./y.js";',
        '/* import "./y.js"; */',
        'const later = () => import("./y.js");',
        'const text = `',
        'import "./y.js";',
        '`;',
        'const url = import.meta.url;',
        'import { bridge } from "https://example.invalid/bridge.js";',
        "",
      ].join("\n"),
      "web/y.js": 'import "./x.js";\n',
    },
    status: 0,
    out: "",
  },
  {
    name: "an import of a module that is not there",
    files: { "web/x.js": '\nimport { gone } from "./gone.js";\n' },
    status: 2,
    out: "",
    err: 'web/x.js:2: imports "./gone.js", which is not a module under web/\n',
  },
  {
    name: "a tree without web/",
    files: { "core/x.cpp": "" },
    status: 2,
    out: "",
  },
];

for (const c of CASES) {
  test(c.name, () => {
    const r = run(c.files);
    assert.equal(r.status, c.status, r.out + r.err);
    assert.equal(r.out, c.out);
    if (c.err !== undefined) assert.equal(r.err, c.err);
    if (c.status === 0) assert.equal(r.err, "");
  });
}
