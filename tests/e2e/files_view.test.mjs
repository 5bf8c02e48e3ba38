// The file manager in a small window (860 × 620) with a serving test phone:
// both breadcrumbs keep the current folder in sight however deep the path and
// however the window changes; the page's own tooltips give way to the context
// menu and follow the theme; placeholders are muted in both themes.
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
