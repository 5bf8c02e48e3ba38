// The file manager in a small window (860 × 620) with a serving test phone:
// both breadcrumbs keep the current folder in sight however deep the path and
// however the window changes; the places and tool rows wrap inside their
// panes (also at the window's own smallest, 620 × 420) and a place dragged
// across the places' lines lands where dropped; file names stay readable in
// the narrowest panes and headings stand over their columns; the page's own
// tooltips give way to the context menu and follow the theme; placeholders
// are muted in both themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { makeFilesPlace, openFiles, pairPhone, servePhone, write, waitPath, waitInPage, typePath } from "./files_support.mjs";
import { shot } from "./harness.mjs";

let f, page, pcDeep;
const PHONE_DEEP = "/sdcard/Download/一个名字很长的文件夹/another rather long folder name/Downloads";
const FILE = "a very long file name that the list cuts short.txt";

before(async () => {
  const place = makeFilesPlace();
  pcDeep = join(place.home, "Downloads", "some folder with a long name", "另一个很长的文件夹名字", "unterordner");
  write(join(pcDeep, FILE), "x");
  const phoneRoot = join(place.root, "phone");
  write(join(phoneRoot, PHONE_DEEP, "p.txt"), "p");
  // The window opens small, as a user's would.
  f = await openFiles(place, { beforeLoad: (g) => g.page.setViewportSize({ width: 860, height: 620 }) });
  page = f.page;
  servePhone(f, await pairPhone(f, "测试手机"), phoneRoot);
  await waitPath(page, "phone", "/sdcard", 60000);
});

after(async () => {
  if (f) await f.close();
});

// The current (last) crumb against its bar: wholly inside, or (when it alone
// is wider) its end in sight; and whether the start is faded.
function lastCrumb(side) {
  return page.evaluate((s) => {
    const bar = document.querySelector("#pane-" + s + " .crumbs");
    const crumbs = bar.querySelectorAll(".crumb");
    const last = crumbs[crumbs.length - 1].getBoundingClientRect();
    const b = bar.getBoundingClientRect();
    return {
      text: crumbs[crumbs.length - 1].textContent,
      whole: last.left >= b.left - 0.5 && last.right <= b.right + 0.5,
      endShown: last.right <= b.right + 0.5 && last.right > b.left,
      fits: last.width <= b.width,
      cut: bar.classList.contains("cut"),
      barWidth: Math.round(b.width),
    };
  }, side);
}

async function currentFolderShown(side, name, what) {
  const c = await lastCrumb(side);
  assert.equal(c.text, name, what);
  assert.ok(c.fits ? c.whole : c.endShown, what + ": " + JSON.stringify(c));
  assert.equal(c.cut, true, what + ": the cut start fades");
}

test("at 860 × 620 both breadcrumbs show the current folder, also after the window grows and shrinks again", async () => {
  await typePath(page, "pc", pcDeep);
  await typePath(page, "phone", PHONE_DEEP);
  for (const [size, what] of [[null, "opened small"], [{ width: 1600, height: 1000 }, "grown"], [{ width: 860, height: 620 }, "shrunk again"]]) {
    if (size) await page.setViewportSize(size);
    // The bars are re-pinned after the new layout: two frames later they are done.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (size && size.width === 1600) {
      const wide = await lastCrumb("pc");
      assert.equal(wide.whole, true, what);
      continue;
    }
    await currentFolderShown("pc", "unterordner", "PC, " + what);
    await currentFolderShown("phone", "Downloads", "phone, " + what);
    // The bar keeps room for more than the current folder's name.
    assert.ok((await lastCrumb("pc")).barWidth >= 110, what);
  }
});

// A pane's head: the pane's, the row's and every chip's box, each chip's
// text width against its own, where the column heads start, and the boxes
// of the tool row's buttons, breadcrumbs and filter.
function placesOf(side) {
  return page.evaluate((s) => {
    const box = (n) => {
      const r = n.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    const pane = document.getElementById("pane-" + s);
    return {
      pane: box(pane),
      row: box(pane.querySelector(".places")),
      heads: box(pane.querySelector(".columns")),
      chips: Array.from(pane.querySelectorAll(".places .chip")).map((c) => ({
        text: c.textContent, ...box(c), whole: c.scrollWidth <= c.clientWidth,
      })),
      tools: Array.from(pane.querySelectorAll(".nav > *")).map((n) => ({ name: n.className, ...box(n) })),
    };
  }, side);
}

// Every chip inside its pane and its row, none over another, none over the
// column heads; returns how many lines the row takes.
function assertPlacesFit(p, what) {
  const tell = (c) => what + ": " + JSON.stringify(c) + " in " + JSON.stringify(p.pane);
  for (const c of p.chips) {
    assert.ok(c.left >= p.pane.left && c.right <= p.pane.right && c.top >= p.pane.top && c.bottom <= p.pane.bottom, "outside the pane: " + tell(c));
    assert.ok(c.left >= p.row.left - 0.5 && c.right <= p.row.right + 0.5 && c.top >= p.row.top - 0.5 && c.bottom <= p.row.bottom + 0.5, "outside its row: " + tell(c));
  }
  p.chips.forEach((a, i) => p.chips.slice(i + 1).forEach((b) => {
    const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
    assert.ok(apart, what + ": " + a.text + " over " + b.text);
  }));
  assert.ok(p.row.bottom <= p.heads.top + 0.5, what + ": the row runs into the column heads");
  return new Set(p.chips.map((c) => Math.round(c.top))).size;
}

// The window's own smallest (620 × 420), the centre's smallest and a large one.
test("the places rows and tool rows wrap inside their panes: nothing cut at the pane's edge or over another, at three sizes in both themes", async () => {
  try {
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      for (const [width, height] of [[620, 420], [860, 620], [1600, 1000]]) {
        await page.setViewportSize({ width, height });
        for (const side of ["pc", "phone"]) {
          const what = `${side} ${width}×${height} ${colorScheme}`;
          const p = await placesOf(side);
          assert.ok(p.chips.length >= (side === "phone" ? 8 : 3), what + ": " + p.chips.map((c) => c.text).join(","));
          const lines = assertPlacesFit(p, what);
          assert.equal(p.tools.length, side === "pc" ? 9 : 8, what);
          for (const t of p.tools) {
            assert.ok(t.left >= p.pane.left && t.right <= p.pane.right, what + ": past the pane: " + JSON.stringify(t) + " " + JSON.stringify(p.pane));
            assert.ok(t.bottom <= p.row.top + 0.5, what + ": over the places: " + JSON.stringify(t));
          }
          for (const c of p.chips) assert.ok(c.whole, what + ": the name of " + c.text + " is cut");
          // The phone's eight places need more than one line of the small pane.
          if (side === "phone" && width === 860) assert.ok(lines > 1, what + ": " + lines + " line");
        }
        await shot(page, `files-places-${width}-${colorScheme}`);
      }
    }
  } finally {
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 860, height: 620 });
  }
});

// The file list's headings and the first row's cells, as boxes; a cell or
// heading not shown has no box.
function listOf(side) {
  return page.evaluate((s) => {
    const box = (n) => {
      if (!n || n.getClientRects().length === 0) return null;
      const r = n.getBoundingClientRect();
      return { left: r.left, right: r.right };
    };
    const pane = document.getElementById("pane-" + s);
    const row = pane.querySelector(".row");
    return {
      heads: Object.fromEntries(["m", "s"].map((k) => [k, box(pane.querySelector(".col-" + k))])),
      cells: Object.fromEntries([["m", "date"], ["s", "size"]].map(([k, c]) => [k, box(row && row.querySelector("." + c))])),
      name: box(row && row.querySelector(".name")),
    };
  }, side);
}

test("file names stay readable in the narrowest panes, which leave the date out, and each heading stands over its column", async () => {
  try {
    for (const [width, height, dated] of [[620, 420, false], [860, 620, true], [1600, 1000, true]]) {
      await page.setViewportSize({ width, height });
      for (const side of ["pc", "phone"]) {
        const what = `${side} ${width}×${height}`;
        const l = await listOf(side);
        assert.ok(l.name, what + ": no row");
        assert.ok(l.name.right - l.name.left >= 120, what + ": the name column is " + (l.name.right - l.name.left) + " px");
        assert.equal(l.heads.m !== null, dated, what + ": the date heading");
        assert.equal(l.cells.m !== null, dated, what + ": the date cell");
        for (const k of dated ? ["m", "s"] : ["s"])
          assert.ok(Math.abs(l.heads[k].left - l.cells[k].left) <= 1, what + ": heading " + k + " at " + l.heads[k].left + ", its column at " + l.cells[k].left);
      }
    }
    await page.setViewportSize({ width: 620, height: 420 });
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      await shot(page, `files-list-620-${colorScheme}`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 860, height: 620 });
  }
});

test("a favourite named longer than the pane ends in an ellipsis inside it, its text kept", async () => {
  const long = "一个名字非常非常长的收藏文件夹，长到一个窗格放不下它 ".repeat(3).trim();
  await typePath(page, "phone", "/sdcard/Download");
  await page.click("#pane-phone .star");
  const chip = "#pane-phone .chip.fav[data-path='/sdcard/Download']";
  await page.waitForSelector(chip);
  try {
    await page.click(chip, { button: "right" });
    await page.click("#menu .menu-item:has-text('重命名收藏')");
    await page.fill("#dialog-input", long);
    await page.click("#dialog-ok");
    await waitInPage(page, (t) => {
      const c = document.querySelector("#pane-phone .chip.fav[data-path='/sdcard/Download']");
      return c && c.textContent === t;
    }, "★ " + long);
    const p = await placesOf("phone");
    assertPlacesFit(p, "with a long favourite");
    const fav = p.chips.find((c) => c.text === "★ " + long);
    assert.equal(fav.whole, false, "the long name is shortened, not run past the pane");
    assert.equal(await page.$eval(chip, (c) => getComputedStyle(c).textOverflow), "ellipsis");
    await shot(page, "files-places-long-favourite-860-light");
  } finally {
    await page.click("#pane-phone .star");
    await waitInPage(page, () => !document.querySelector("#pane-phone .chip.fav"));
  }
});

test("a place dragged across the wrapped row's lines lands where it is dropped, and one put down on itself stays", async () => {
  const chips = () => page.$$eval("#pane-phone .places .chip", (cs) => cs.map((c) => {
    const r = c.getBoundingClientRect();
    return { path: c.dataset.path, x: r.left + r.width / 2, y: r.top + r.height / 2, left: r.left, top: r.top };
  }));
  const paths = async () => (await chips()).map((c) => c.path);
  const stored = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("fm.order.phone."))
    .map((k) => JSON.parse(localStorage.getItem(k))));
  const drag = async (from, to) => {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 8, from.y + 8, { steps: 2 });
    await page.mouse.move(to.x, to.y, { steps: 4 });
    await page.mouse.up();
  };
  try {
    // The last place, on the second line, to the start of the first line.
    let row = await chips();
    const start = row.map((c) => c.path);
    assert.ok(row[row.length - 1].top > row[0].top, "the last place is on a later line");
    await drag(row[row.length - 1], { x: row[0].left + 4, y: row[0].y });
    let want = [start[start.length - 1], ...start.slice(0, -1)];
    assert.deepEqual(await paths(), want);
    assert.deepEqual(await stored(), [want]);

    // The first place to just before the second line's first place: the
    // line the pointer is on decides, not only how far right it is.
    row = await chips();
    const k = row.findIndex((c) => c.top > row[0].top);
    assert.ok(k > 1, "a second line");
    await drag(row[0], { x: row[k].left + 4, y: row[k].y });
    const was = row.map((c) => c.path);
    want = [...was.slice(1, k), was[0], ...was.slice(k)];
    assert.deepEqual(await paths(), want);
    assert.deepEqual(await stored(), [want]);

    // Taken up and put down on itself.
    row = await chips();
    await drag(row[1], { x: row[1].x - 2, y: row[1].y });
    assert.deepEqual(await paths(), want);
    assert.deepEqual(await stored(), [want]);
  } finally {
    await page.click("#pane-phone .places .chip", { button: "right" });
    await page.click("#menu .menu-item:has-text('恢复默认位置和顺序')");
  }
  assert.deepEqual(await stored(), []);
});

test("a name's tooltip is the page's own, and the context menu puts it away", async () => {
  const name = "#pane-pc .row .name";
  await page.hover(name);
  await waitInPage(page, () => !document.querySelector(".tip").hidden);
  assert.equal(await page.textContent(".tip"), FILE);
  // The desktop's own tooltip never shows: no title while the pointer is there.
  assert.equal(await page.getAttribute(name, "title"), null);
  await shot(page, "files-tooltip-860-light");
  await page.click(name, { button: "right" });
  await waitInPage(page, () => !document.getElementById("menu").hidden);
  assert.equal(await page.isHidden(".tip"), true);
  await shot(page, "files-menu-860-light");
  await page.keyboard.press("Escape");
  // Leaving gives the title back.
  await page.mouse.move(5, 600);
  assert.equal(await page.getAttribute(name, "title"), FILE);
});

function luminance(rgb) {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
  return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
}

test("in both themes the tooltip is dark with light text, and placeholders are muted, not value-coloured", async () => {
  try {
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      const colours = await page.evaluate(() => {
        const filter = document.querySelector("#pane-pc .filter");
        const probe = document.createElement("span");
        probe.style.color = "var(--muted)";
        document.body.appendChild(probe);
        const muted = getComputedStyle(probe).color;
        probe.remove();
        return { placeholder: getComputedStyle(filter, "::placeholder").color, text: getComputedStyle(document.body).color, muted };
      });
      assert.equal(colours.placeholder, colours.muted, colorScheme);
      assert.ok(Math.abs(luminance(colours.placeholder) - luminance(colours.text)) > 0.15, colorScheme + " " + JSON.stringify(colours));
      await page.mouse.move(5, 600);
      await page.hover("#pane-pc .row .name");
      await waitInPage(page, () => !document.querySelector(".tip").hidden);
      const tip = await page.$eval(".tip", (t) => ({ bg: getComputedStyle(t).backgroundColor, fg: getComputedStyle(t).color }));
      assert.ok(luminance(tip.bg) < 0.3 && luminance(tip.fg) > 0.8, colorScheme + " " + JSON.stringify(tip));
      for (const [width, height] of [[860, 620], [1600, 1000]]) {
        await page.setViewportSize({ width, height });
        await page.mouse.move(5, 5);
        await page.hover("#pane-pc .row .name");
        await waitInPage(page, () => !document.querySelector(".tip").hidden);
        await shot(page, `files-${width}-${colorScheme}`);
      }
      await page.setViewportSize({ width: 860, height: 620 });
    }
  } finally {
    await page.emulateMedia({ colorScheme: "light" });
  }
});
