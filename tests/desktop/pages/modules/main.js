// A module script in a sub-folder that imports one beside it and one from the
// folder above, as the program's pages do; reports what it got.
import { part } from "./part.js";
import { top } from "../module_top.js";

const own = await fetch(import.meta.url).then((r) => ({ status: r.status, type: r.headers.get("Content-Type") }),
  (e) => "error " + e);
await zelto.invoke("report", { parts: [part, top], url: import.meta.url, own });
