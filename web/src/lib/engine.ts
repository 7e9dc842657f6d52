// The GPU drawing engine. This build carries no engine module, so the status says why it is off
// and every screen draws through its own canvas and WebGL paths.
import { engineFlagOn } from "../tracker/document";
import { addWord, type ActionLog } from "./actionlog";

export type EngineReason = "no-pkg" | "flag-off";
export interface EngineStatus { ready: false; reason: EngineReason }

export function engineStatus(settings: unknown): EngineStatus {
  return { ready: false, reason: engineFlagOn(settings, "render") ? "no-pkg" : "flag-off" };
}

for (const w of ["no-pkg", "flag-off"]) addWord(w);

/** Logs the engine's status once per change of reason. */
export function createEngineReporter(log: Pick<ActionLog, "log">) {
  let last: EngineReason | null = null;
  return (settings: unknown): EngineStatus => {
    const status = engineStatus(settings);
    if (status.reason !== last) {
      last = status.reason;
      log.log("app", "render", "render.engine", { reason: status.reason });
    }
    return status;
  };
}
