// English texts of the Edit area: the cut list, the export window and its queue.
export const en: Record<string, string> = {
  "edit.export.cycle": "Composition “{v0}” is nested inside itself and was skipped",
  "edit.export.gpuOnly": "Only the engine export writes this format, and the engine cannot build this montage: {v0}",
  "edit.export.route.off": "the engine export is off in the settings",
  "edit.export.route.notBuilt": "the engine export is not ready in this build",
  "edit.export.copyFailed": "The file could not be placed in “{v0}”: {v2}. It is here: {v1}",
  "edit.export.noFile": "ffmpeg finished, but the file is missing or unreadable",
  "edit.export.libraryFailed": "The file is ready but was not added to the media library: {v0}",
};
