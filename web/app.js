// The management centre, for now: the program's version line and toasts.
(function () {
  "use strict";
  const z = window.zelto;

  function toast(text, kind) {
    const box = document.getElementById("toasts");
    const el = document.createElement("div");
    el.className = "toast" + (kind === "error" ? " error" : "");
    el.textContent = text;
    box.appendChild(el);
    setTimeout(() => el.remove(), kind === "error" ? 5000 : 2600);
  }

  z.listen("toast", (e) => {
    const p = e.payload || {};
    if (p.text) toast(String(p.text), p.kind);
  });
  z.invoke("diagnostics_text").then(
    (report) => { document.getElementById("diag").textContent = String(report).split("\n")[0]; },
    (error) => { document.getElementById("diag").textContent = String(error); });
})();
