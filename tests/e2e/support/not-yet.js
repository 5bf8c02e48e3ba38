// Commands the program on this branch registers without a handler: each one
// answers "`{cmd}` is not built yet". Per row: arguments the dispatcher accepts
// (so that the missing handler, not the arguments, answers), the default
// answer the page tests script for it, and the subsystem that brings it.
//
// The guard test calls every row through the real bridge and expects exactly
// that text. When a handler is registered its row fails the guard: remove the
// row, and the page tests then run against the real handler.

export const NOT_YET = [];

export function notYetText(cmd) {
  return "`" + cmd + "` is not built yet";
}

// Scripts every row's default answer on the wire, except those named.
export function scriptNotYet(wire, except = []) {
  for (const row of NOT_YET) if (!except.includes(row.cmd)) wire.answer(row.cmd, row.answer);
}
