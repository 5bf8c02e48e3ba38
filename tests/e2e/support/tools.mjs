// The adb and scrcpy stand-ins (tests/support/stand_ins/tool_standin.cpp) in a
// folder of their own: a test writes each tool's rules and reads back every
// run with its arguments and input.
import { mkdirSync, symlinkSync, writeFileSync, renameSync, readFileSync, existsSync } from "node:fs";
import { join, resolve, dirname } from "node:path";
import { ZELTO } from "../harness.mjs";

export const TOOL_STANDIN = process.env.ZELTO_TOOL_STANDIN || resolve(dirname(ZELTO), "../tests/zelto_tool_standin");

export function toolStandIns(folder) {
  mkdirSync(folder, { recursive: true });
  for (const tool of ["adb", "scrcpy"]) symlinkSync(TOOL_STANDIN, join(folder, tool));
  return {
    folder,
    // Replaces the tool's rules: [{argv, out, err, code} | {argv, seq: [...]}], tried in order.
    rules(list, tool = "adb") {
      const tmp = join(folder, tool + ".rules.tmp");
      writeFileSync(tmp, JSON.stringify(list));
      renameSync(tmp, join(folder, tool + ".rules.json"));
    },
    // Every run so far: {argv, stdin, fds, sigblk, sigign, pid}.
    runs(tool = "adb") {
      const log = join(folder, tool + ".log");
      if (!existsSync(log)) return [];
      return readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    },
  };
}

// adb's device listing: heading, "SERIAL\tSTATE" lines, a blank line.
export function devicesOutput(devices) {
  return "List of devices attached\n" + devices.map(([serial, state]) => serial + "\t" + state + "\n").join("") + "\n";
}
