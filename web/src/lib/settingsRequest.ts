// How a screen asks for the settings on one of its sections (the account key, from a "no key"
// message): the page's root opens the settings screen there.
export const SETTINGS_OPEN_EVENT = "vorn-settings-open";

export function openSettings(section: string | null = null) {
  window.dispatchEvent(new CustomEvent(SETTINGS_OPEN_EVENT, { detail: section }));
}
