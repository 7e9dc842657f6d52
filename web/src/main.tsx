// The page's code, run by the entry module (boot.ts) once the first screen has its rows or is gone.
import { createRoot } from "react-dom/client";
import { useEffect, type ReactNode } from "react";
import { MantineProvider } from "@mantine/core";
import { core } from "./lib/core";
import { actionLog, cmd } from "./lib/commands";
import { installSelectionRules, installWindowHandlers } from "./lib/start";
import { currentPlatform } from "./lib/platform";
import { theme } from "./ui/theme";
import { App, askStorageRootEarly, manageArea, storageRootAnswered, storageRootFound } from "./ui/App";
import { startTermsCheck } from "./terms/state";
import { askForeignLockEarly, documentShown, startDocumentEarly } from "./ui/earlyLock";
import { afterFirstScreen, store, storeHooks } from "./tracker/store";
import { forgetFirstScreen, keepFirstScreen } from "./manage/firstScreen";
import { first, firstKeyOf, firstScreenLeft, firstState } from "./manage/firstStart";
import { startUnits } from "./tracker/unitsApi";

installWindowHandlers(actionLog, currentPlatform() === "mac");
core();
// Reading writes nothing: tracker.json is on its way while the page starts and the storage root is checked.
store.prefetch();
// The first view's code comes beside the read, not after the first render asks for it.
const areaCode = manageArea.start();
startTermsCheck();
startUnits();
askStorageRootEarly();
askForeignLockEarly();
actionLog.log("app", "app", "app.start");

// Asked once the first view is on screen: no part of it.
void afterFirstScreen().then(() => cmd.benchOn()).then((on) => {
  if (on === true) void import("./bench").then((m) => m.install()).catch(() => {});
}, () => {});
installSelectionRules();

// The first screen (first.js, manage/firstStart.ts) had today's rows put in before this code ran, was
// taken away, or still waits for the document (then the first render replaces it). Without it the key
// of the screen drawn first comes from the read here.
const root = document.getElementById("root")!;
const top = document.documentElement;
const storage = (() => { try { return window.localStorage; } catch { return null; } })();
// A document in the split form is read in parts: the entry module, which has its index only, can
// draw no rows from it, so no screen is kept for it.
storeHooks.parsed = async (raw, split) => {
  storeHooks.parsed = undefined;
  if (split) { firstState.key = null; forgetFirstScreen(storage); } else firstState.key ??= firstKeyOf(raw);
};
// The screen drawn first is kept for the next start.
void store.firstDrawn().then(() => { if (firstState.key && first.build) keepFirstScreen(storage, first.build, firstState.key, root); });

// The input held over the first screen, once the page's screen is in place with its own handlers
// (the outermost effect runs last), and once that screen has been kept as it was first drawn.
function FirstCommit({ children }: { children: ReactNode }) {
  useEffect(() => {
    // Only onto the screen the rows stood for: a screen that came instead (the terms, a recovery)
    // gets none of the clicks meant for the rows.
    queueMicrotask(() => first.release(firstState.filled && !!root.querySelector("[data-testid=view-today]") && !document.querySelector("[role=dialog]")));
    if (!firstState.filled && top.dataset.firstScreen === "shell") top.dataset.firstScreen = "dropped";
  }, []);
  return <>{children}</>;
}

// The first render waits a moment for the storage root, the first view's code and, with a root, the
// document itself, so that it draws the document's screen at once: a check screen or an empty frame
// drawn first cost a whole paint and a second render before the rows could come.
const FIRST_RENDER_WAIT_MS = 150;
const documentIn = storageRootAnswered().then(() => storageRootFound() ? startDocumentEarly().then((s) => s.loaded && documentShown(s.loaded)) : undefined);
const firstIn = Promise.all([documentIn, areaCode]);
// Over the first screen the wait is for the document alone: an empty frame would replace its rows;
// a document that does not come within a few seconds has the page's own screen say so.
const longest = () => new Promise((resolve) => setTimeout(resolve, firstScreenLeft()));
void Promise.race([firstIn, new Promise((resolve) => setTimeout(resolve, FIRST_RENDER_WAIT_MS)).then(() => first.shown ? Promise.race([firstIn, longest()]) : undefined)]).then(() => {
  const app = createRoot(root);
  app.render(
    <MantineProvider theme={theme} defaultColorScheme="dark">
      <FirstCommit><App /></FirstCommit>
    </MantineProvider>,
  );
});
