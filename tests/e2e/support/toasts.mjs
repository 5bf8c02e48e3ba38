// Every toast a page shows, kept in the page as it appears: a toast stays only
// seconds, so a loaded machine may not poll while it is shown.
import { waitInPage } from "../harness.mjs";

export async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const box = document.getElementById("toasts");
    new MutationObserver(() => {
      for (const t of box.querySelectorAll(".toast")) {
        if (!t.__seen) {
          t.__seen = true;
          window.__toasts.push({ text: t.textContent, error: t.classList.contains("error") });
        }
      }
    }).observe(box, { childList: true, subtree: true });
  });
}

// Waits for a toast with exactly this text (since the count given, if any).
export async function waitToastText(page, text, { error, since = 0, timeout = 30000 } = {}) {
  await waitInPage(page, ([t, e, s]) => window.__toasts.slice(s).some((x) => x.text === t && (e === null || x.error === e)),
    [text, error === undefined ? null : error, since], timeout);
}

export async function toastCount(page) {
  return page.evaluate(() => window.__toasts.length);
}
