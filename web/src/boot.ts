// The page's entry module: small, and free of the framework. Over the first screen that first.js put in
// it puts today's rows in (manage/firstStart.ts); the rest of the page's code (main.tsx, preloaded by
// the entry document) is run after.
import "./ui/mantine.css";
import "./ui/fonts.css";
import "./ui/app.css";
// The stylesheets of the page's code come here too, in its order, so the entry document loads one.
import "./terms/terms.css";
import "./manage/plain.css";
import { applyPlatform } from "./lib/platform";
import { refuseStrayDrops } from "./lib/strayDrops";
import { initialLang, setLang } from "./lib/i18n";
import { showStartFailure, startFirstScreen } from "./manage/firstStart";

refuseStrayDrops(window);
applyPlatform(document, navigator);
setLang(initialLang(navigator.language));
void startFirstScreen().finally(() => import("./main").catch(showStartFailure));
