// Asking for the projects screen. A request made before the screen's owner listens (a project
// file handed to the program at start) is kept and handed over when it starts listening.
export const PROJECTS_SHOW_EVENT = "vorn-projects-show";

let listening = 0;
let held: { unit: string | null } | null = null;

/** Asks the page to show the projects screen, with one project open when an id is given. */
export function showProjects(unitId: string | null = null): void {
  if (listening === 0) { held = { unit: unitId }; return; }
  window.dispatchEvent(new CustomEvent(PROJECTS_SHOW_EVENT, { detail: unitId }));
}

/** Listens for requests to show the projects screen; a held one is answered at once. */
export function onShowProjects(fn: (unitId: string | null) => void): () => void {
  const h = (e: Event) => { const id = (e as CustomEvent).detail; fn(typeof id === "string" ? id : null); };
  window.addEventListener(PROJECTS_SHOW_EVENT, h);
  listening++;
  const waiting = held;
  held = null;
  if (waiting) fn(waiting.unit);
  return () => { listening--; window.removeEventListener(PROJECTS_SHOW_EVENT, h); };
}
