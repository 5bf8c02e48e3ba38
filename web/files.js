// The file manager, for now: the program's version line.
(function () {
  "use strict";
  window.zelto.invoke("diagnostics_text").then(
    (report) => { document.getElementById("diag").textContent = String(report).split("\n")[0]; },
    (error) => { document.getElementById("diag").textContent = String(error); });
})();
