// The pages' own confirmation (web/lib/confirm.js), answered with its
// confirming button: resolves with the question it asked.
export async function confirmInPage(page) {
  await page.waitForSelector("#confirm [role=alertdialog]");
  const question = await page.textContent("#confirm-text");
  await page.click("#confirm-ok");
  await page.waitForSelector("#confirm", { state: "detached" });
  return question;
}
