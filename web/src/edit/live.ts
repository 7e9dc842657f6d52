// The export run bound to the back end, the tracker store and the dictionaries: one queue and one
// encoder survey for the page.
import { cmd } from "../lib/commands";
import { onJob } from "../lib/events";
import { uniqueId } from "../lib/ids";
import { t } from "../lib/i18n";
import { isMediaRef } from "../media/refs";
import { store } from "../tracker/store";
import { mediaRefPath } from "../tracker/unitsApi";
import { createQueue } from "./queue";
import { engineFlagOn } from "../tracker/document";
import type { EngineSettings, RunDeps } from "./run";
import type { Encoders } from "./spec";

export const exportQueue = createQueue();

export interface Survey extends Encoders { available: boolean; error: string | null }

const HW_NAME = /_(nvenc|qsv|amf|videotoolbox)$/;
let survey: Promise<Survey> | null = null;

/** What ffmpeg lists, with its hardware encoders tried once per page run (one after another:
 *  each try takes the graphics card for a moment). */
export function encoderSurvey(): Promise<Survey> {
  survey ??= (async () => {
    let status: any;
    try { status = await cmd.ffmpegStatus(); }
    catch (e) { return { available: false, list: [], tested: new Set<string>(), error: String((e as Error)?.message ?? e) }; }
    const list: string[] = Array.isArray(status?.encoders) ? status.encoders.filter((e: unknown) => typeof e === "string") : [];
    const tested = new Set<string>();
    for (const e of list.filter((n) => HW_NAME.test(n))) {
      try { if ((await cmd.ffmpegTestEncoder(e)) === true) tested.add(e); } catch { /* a failed try is a missing encoder */ }
    }
    const available = status?.available === true;
    return { available, list, tested, error: available ? null : String(status?.error ?? "") || null };
  })();
  // Without ffmpeg the next window asks again: the user may have set it up meanwhile.
  const mine = survey;
  void mine.then((s) => { if (!s.available && survey === mine) survey = null; });
  return mine;
}

/** The run's back end: commands, progress routing, references, the library row. */
export function liveDeps(ownerId: string | null): RunDeps {
  return {
    cmd: {
      ffmpegExport: cmd.ffmpegExport, ffmpegCancel: cmd.ffmpegCancel, copyExportTo: cmd.copyExportTo,
      projfsStamp: cmd.projfsStamp, ffmpegProbe: cmd.ffmpegProbe, deleteExportTemp: cmd.deleteExportTemp,
    },
    gpu: {
      gpuExportBegin: cmd.gpuExportBegin, gpuExportSource: cmd.gpuExportSource,
      gpuExportFrame: cmd.gpuExportFrame, gpuExportEnd: cmd.gpuExportEnd,
    },
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    onProgress: (job, fn) => onJob("ffmpeg:progress", job, fn as (p: unknown) => void),
    newJob: () => "export:" + uniqueId(),
    pathOf: (src) => (isMediaRef(src) ? mediaRefPath(src) : Promise.resolve(src)),
    register: async (path, kind, name) => {
      const s = store.get();
      if (!s.data || s.readOnly) throw new Error(t("edit.export.readOnly"));
      const row = {
        id: "m_" + uniqueId(), name, type: kind, folderId: null, ownerId, homeId: ownerId,
        extPath: path, size: 0, hash: null, thumb: null, addedAt: new Date().toISOString(),
      };
      store.persist({ ...s.data, media: [...(Array.isArray(s.data.media) ? s.data.media : []), row] });
    },
    text: (key, ...values) => t(key, ...values),
  };
}

/** The engine's settings of an export from the document's flags; none while "export" is off. The
 *  compositions here carry no bit depth or linear-light choice, so they draw in 8 bits. */
export function engineSettings(settings: unknown): EngineSettings | undefined {
  if (!engineFlagOn(settings, "export")) return undefined;
  return { bits: 8, linear: false, mblur: engineFlagOn(settings, "mblur"), space3d: false };
}
