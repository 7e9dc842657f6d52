// The page benchmarks run on the page's own packages: they are resolved from web/, where the
// set-up installs them, rather than from this folder.
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

/** The page's folder (web/), with a trailing slash. */
export const web = fileURLToPath(new URL("../web/", import.meta.url));

const require = createRequire(web + "package.json");

/** The module a bare import from web/ would load. */
export const fromWeb = (name) => import(pathToFileURL(require.resolve(name)).href);
