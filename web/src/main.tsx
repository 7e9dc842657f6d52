import "./ui/mantine.css";
import "./ui/fonts.css";
import "./ui/app.css";
import { createRoot } from "react-dom/client";
import { useEffect, type ReactNode } from "react";
import { MantineProvider } from "@mantine/core";
import { core } from "./lib/core";
import { actionLog, cmd } from "./lib/commands";
import { installSelectionRules, installWindowHandlers } from "./lib/start";
import { applyPlatform } from "./lib/platform";
import { getLang, initialLang, locale, setLang } from "./lib/i18n";
import { theme } from "./ui/theme";
import { App, askStorageRootEarly, manageArea, storageRootAnswered, storageRootFound } from "./ui/App";
import { legalKnown, startTermsCheck } from "./terms/state";
import { planOf } from "./terms/terms";
import { askForeignLockEarly, documentShown, startDocumentEarly } from "./ui/earlyLock";
import { afterFirstScreen, store, storeHooks } from "./tracker/store";
import { SCHEMA_VERSION, isObj } from "./tracker/document";
import { localDay } from "./manage/dates";
import { fillFirstScreen, keepFirstScreen, keptRows, screenKey } from "./manage/firstScreen";
import { startUnits } from "./tracker/unitsApi";

type First = { build: string; shown: boolean; release(give: boolean): void };
const platform = applyPlatform(document, navigator);
installWindowHandlers(actionLog, platform === "mac");
core();
// Reading writes nothing: tracker.json is on its way while the page starts and the storage root is checked.
store.prefetch();
// The first view's code comes beside the read, not after the first render asks for it; over the
// kept first screen (first.js) it is run once the rows are drawn, rather than between them and
// their frame.
const first: First = (window as { __vornFirst?: First }).__vornFirst ?? { build: "", shown: false, release: () => {} };
let startArea: () => void = () => {};
const areaCode = new Promise<void>((resolve) => { startArea = () => resolve(manageArea.start()); });
if (!first.shown) startArea();
startTermsCheck();
startUnits();
askStorageRootEarly();
askForeignLockEarly();
setLang(initialLang(navigator.language));
actionLog.log("app", "app", "app.start");

// Asked once the first view is on screen: no part of it.
void afterFirstScreen().then(() => cmd.benchOn()).then((on) => {
  if (on === true) void import("./bench").then((m) => m.install()).catch(() => {});
}, () => {});
installSelectionRules();

// The first screen: the frame kept from the last start, drawn by the entry document (first.js), gets
// today's rows as soon as tracker.json is parsed, before its repair and the first render
// (manage/firstScreen.ts); where it is not the page's first screen it is taken away.
const root = document.getElementById("root")!;
const top = document.documentElement;
const storage = (() => { try { return window.localStorage; } catch { return null; } })();
let firstKey: string | null = null;
let rendered = false;
// Whether the rows came: then the input held meanwhile goes to the page's screen. The document
// element says how it went: "shell" (the frame drawn), "kept" (the rows came), "dropped".
let filled = false;
const FIRST_SCREEN_WAIT_MS = 100;
function dropFirstScreen() {
  if (!first.shown || filled || rendered) return;
  first.shown = false;
  root.replaceChildren();
  top.dataset.firstScreen = "dropped";
  first.release(false);
}
// The repair and the first render come from the frame after the one that draws the rows: work of
// the task right after a frame would hold back what waits for that frame to be shown.
const frameDrawn = () => new Promise<void>((resolve) => {
  const timer = setTimeout(resolve, 200);
  requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(timer); resolve(); }));
});
async function fillFirst(raw: unknown) {
  if (!isObj(raw) || raw.schemaVersion !== SCHEMA_VERSION || !Array.isArray(raw.tasks)) return;
  // The load would set the stored language before the first render; the first screen is in it too.
  const lang = isObj(raw.settings) && isObj(raw.settings.ui) ? raw.settings.ui.lang : undefined;
  if ((lang === "ru" || lang === "en") && lang !== getLang()) setLang(lang);
  firstKey = screenKey(first.build, getLang(), raw);
  if (!first.shown || rendered || !storageRootFound() || document.visibilityState !== "visible") return;
  const rows = keptRows(storage, firstKey, raw, localDay(), locale());
  if (!rows) return;
  // The screens that come before the document's: another device's lock, the terms to accept. Both
  // are asked at start, beside the read; an answer that has not come soon draws no rows.
  const late = new Promise<"late">((resolve) => setTimeout(resolve, FIRST_SCREEN_WAIT_MS, "late"));
  const asked = await Promise.race([Promise.all([legalKnown(), startDocumentEarly()]), late]);
  if (asked === "late" || planOf(asked[0]) || asked[1].foreign || rendered || !first.shown || !fillFirstScreen(root, rows)) return;
  filled = true;
  top.dataset.firstScreen = "kept";
  await frameDrawn();
}
storeHooks.parsed = async (raw) => {
  storeHooks.parsed = undefined;
  try { await fillFirst(raw); } finally { dropFirstScreen(); startArea(); }
};
void storageRootAnswered().then(() => { if (!storageRootFound()) { dropFirstScreen(); startArea(); } });
// The screen drawn first is kept for the next start.
void store.firstDrawn().then(() => { if (firstKey && first.build) keepFirstScreen(storage, first.build, firstKey, root); });

// The input held over the first screen, once the page's screen is in place with its own handlers
// (the outermost effect runs last), and once that screen has been kept as it was first drawn.
function FirstCommit({ children }: { children: ReactNode }) {
  useEffect(() => {
    // Only onto the screen the rows stood for: a screen that came instead (the terms, a recovery)
    // gets none of the clicks meant for the rows.
    queueMicrotask(() => first.release(filled && !!root.querySelector("[data-testid=view-today]") && !document.querySelector("[role=dialog]")));
    if (!filled && top.dataset.firstScreen === "shell") top.dataset.firstScreen = "dropped";
  }, []);
  return <>{children}</>;
}

// The first render waits a moment for the storage root, the first view's code and, with a root, the
// document itself, so that it draws the document's screen at once: a check screen or an empty frame
// drawn first cost a whole paint and a second render before the rows could come.
const FIRST_RENDER_WAIT_MS = 150;
const documentIn = storageRootAnswered().then(() => storageRootFound() ? startDocumentEarly().then((s) => s.loaded && documentShown(s.loaded)) : undefined);
// A document that was not read (or not there) draws no rows: the area's code comes then.
void documentIn.finally(startArea);
const firstIn = Promise.all([documentIn, areaCode]);
// Over the first screen the wait is for the document alone: an empty frame would replace its rows;
// a document that does not come within a few seconds has the page's own screen say so.
const FIRST_SCREEN_LONGEST_MS = 3000;
const longest = () => new Promise((resolve) => setTimeout(resolve, FIRST_SCREEN_LONGEST_MS - FIRST_RENDER_WAIT_MS));
void Promise.race([firstIn, new Promise((resolve) => setTimeout(resolve, FIRST_RENDER_WAIT_MS)).then(() => first.shown ? Promise.race([firstIn, longest()]) : undefined)]).then(() => {
  rendered = true;
  const app = createRoot(root);
  app.render(
    <MantineProvider theme={theme} defaultColorScheme="dark">
      <FirstCommit><App /></FirstCommit>
    </MantineProvider>,
  );
});
