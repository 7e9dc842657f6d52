// Where the page runs, and how texts adapt to it.
export type Platform = "mac" | "win" | "linux";

export function detectPlatform(platform: string, userAgent: string): Platform {
  const text = platform + " " + userAgent;
  if (/Mac|iPhone|iPad/.test(text) && !text.includes("Windows")) return "mac";
  if (text.includes("Windows")) return "win";
  if (/Linux|X11|CrOS|FreeBSD/.test(text)) return "linux";
  return "win";
}

const FILE_MANAGER: Record<Platform, Record<string, string>> = {
  mac: { "в проводнике": "в Finder", "из проводника": "из Finder", "in Explorer": "in Finder", "from Explorer": "from Finder" },
  linux: { "в проводнике": "в файловом менеджере", "из проводника": "из файлового менеджера", "in Explorer": "in the file manager", "from Explorer": "from the file manager" },
  win: {},
};

function replaceCased(text: string, from: string, to: string): string {
  const upper = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);
  return text.split(from).join(to).split(upper(from)).join(upper(to));
}

/** Applies the platform's words to a translated text. */
export function adaptText(text: string, platform: Platform): string {
  let out = text;
  if (platform === "mac") out = out.replace(/\bCtrl\b/g, "Cmd");
  // Most texts name no file manager; the look past the first letter covers both cases cheaply,
  // and every row of a long list asks for several texts.
  for (const [from, to] of Object.entries(FILE_MANAGER[platform])) if (out.includes(from.slice(1))) out = replaceCased(out, from, to);
  return out;
}

/** An executable's name as the user sees it on this platform. */
export function exeName(stem: string, platform: Platform): string {
  return platform === "win" && !stem.toLowerCase().endsWith(".exe") ? stem + ".exe" : stem;
}

let current: Platform = "win";
export const currentPlatform = () => current;

export function applyPlatform(doc: Document, nav: { platform?: string; userAgent: string }): Platform {
  current = detectPlatform(nav.platform ?? "", nav.userAgent);
  doc.documentElement.dataset.platform = current;
  return current;
}
