import "./ui/mantine.css";
import "./ui/fonts.css";
import "./ui/app.css";
import { createRoot } from "react-dom/client";
import { MantineProvider } from "@mantine/core";
import { core } from "./lib/core";
import { actionLog, cmd } from "./lib/commands";
import { installSelectionRules, installWindowHandlers } from "./lib/start";
import { applyPlatform } from "./lib/platform";
import { initialLang, setLang } from "./lib/i18n";
import { theme } from "./ui/theme";
import { App, askStorageRootEarly, manageArea, storageRootAnswered, storageRootFound } from "./ui/App";
import { startTermsCheck } from "./terms/state";
import { askForeignLockEarly, documentShown, startDocumentEarly } from "./ui/earlyLock";
import { afterFirstScreen, store } from "./tracker/store";
import { startUnits } from "./tracker/unitsApi";

const platform = applyPlatform(document, navigator);
installWindowHandlers(actionLog, platform === "mac");
core();
// Reading writes nothing: tracker.json is on its way while the page starts and the storage root is checked.
store.prefetch();
// The first view's code comes beside the read, not after the first render asks for it.
const areaCode = manageArea.start();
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

// The first render waits a moment for the storage root, the first view's code and, with a root, the
// document itself, so that it draws the document's screen at once: a check screen or an empty frame
// drawn first cost a whole paint and a second render before the rows could come.
const FIRST_RENDER_WAIT_MS = 150;
const documentIn = storageRootAnswered().then(() => storageRootFound() ? startDocumentEarly().then((s) => s.loaded && documentShown(s.loaded)) : undefined);
void Promise.race([Promise.all([documentIn, areaCode]), new Promise((resolve) => setTimeout(resolve, FIRST_RENDER_WAIT_MS))]).then(() => {
  createRoot(document.getElementById("root")!).render(
    <MantineProvider theme={theme} defaultColorScheme="dark">
      <App />
    </MantineProvider>,
  );
});
