// The pair-request sheet: the first request not yet answered here, with its
// code. A request that ends elsewhere (the requester left, it timed out)
// takes its sheet away.
import { call, ignore } from "../../lib/bridge.js";
import { $, setText, str } from "../../lib/dom.js";
import { getState } from "../state.js";

let shown = null;
// Answered requests, so that a state sent before the answer arrived does
// not show one again.
const answered = new Set();

export function renderPairRequest(st) {
  const list = st && Array.isArray(st.pairRequests) ? st.pairRequests : [];
  if (shown) {
    const still = list.some((r) => r && typeof r === "object" && r.req === shown.req);
    if (still) return;
    // The request ended without an answer here: its prompt goes.
    $("sheet-pair").hidden = true;
    shown = null;
  }
  const first = list.find((r) => r && typeof r === "object" && !answered.has(r.req));
  if (!first) return;
  shown = first;
  setText("pair-title", "「" + str(first.name) + "」请求配对");
  setText("pair-code", first.code);
  $("sheet-pair").hidden = false;
}

function answer(accept) {
  const request = shown;
  if (!request) return;
  $("sheet-pair").hidden = true;
  shown = null;
  answered.add(request.req);
  call("answer_pair", { req: request.req, accept })
    .catch(ignore)
    .then(() => getState())
    .catch(ignore);
}

export function wirePairSheet() {
  $("pair-accept").addEventListener("click", () => {
    answer(true);
  });
  $("pair-refuse").addEventListener("click", () => {
    answer(false);
  });
}
