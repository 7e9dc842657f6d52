/** Files dropped where no part of the page takes them are not opened in place of the page (the
 *  parts that take files handle their own drops first). Installed by the entry module, before the
 *  rest of the page's code has run. */
export function refuseStrayDrops(win: Window) {
  const refuse = (e: DragEvent) => { if (e.dataTransfer?.types.includes("Files")) e.preventDefault(); };
  for (const type of ["dragenter", "dragover", "drop"] as const) win.addEventListener(type, refuse);
}
