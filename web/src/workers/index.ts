// Worker starters for the screens that use them (each worker is its own module file).
export const startWaveWorker = () => new Worker(new URL("./waveWorker.ts", import.meta.url), { type: "module" });
export const startHaldWorker = () => new Worker(new URL("./haldWorker.ts", import.meta.url), { type: "module" });
export const startCopyWorker = () => new Worker(new URL("./copyWorker.ts", import.meta.url), { type: "module" });
export const startRefShrinkWorker = () => new Worker(new URL("./refShrinkWorker.ts", import.meta.url), { type: "module" });
export const startSaveWorker = () => new Worker(new URL("./saveWorker.ts", import.meta.url), { type: "module" });
