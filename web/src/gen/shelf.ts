// The media library's "Генерации" shelf: every picture the service made, so nothing paid for is
// lost even when its node or card is gone.
type Obj = Record<string, any>;

export const SHELF_ID = "mf_generations";
export const SHELF_NAME = "Генерации";

export interface ShelfPicture { ref: string; path: string; width: number; height: number }

/** The document with the pictures on the shelf (made when missing); the same document when all are there. */
export function shelve(doc: Obj, pictures: readonly ShelfPicture[], now: number, newId: () => string): Obj {
  const media: Obj[] = Array.isArray(doc.media) ? doc.media : [];
  const known = new Set(media.map((m) => m?.extPath).filter(Boolean));
  const fresh = pictures.filter((p) => p.path && !known.has(p.path));
  if (!fresh.length) return doc;
  const folders: Obj[] = Array.isArray(doc.mediaFolders) ? doc.mediaFolders : [];
  const withShelf = folders.some((f) => f?.id === SHELF_ID) ? folders : [...folders, { id: SHELF_ID, name: SHELF_NAME, parentId: null }];
  const rows = fresh.map((p) => ({
    id: "md_" + newId(), name: p.ref.replace(/^local-media:\/\//, ""), extPath: p.path, ownerId: null, homeId: null,
    folderId: SHELF_ID, kind: "image", width: p.width, height: p.height, thumb: null, addedAt: now,
  }));
  return { ...doc, media: [...media, ...rows], mediaFolders: withShelf };
}
