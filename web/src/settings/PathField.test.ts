import { beforeEach, describe, expect, it, vi } from "vitest";

// The folder dialog answers what the test chose.
const dialog = vi.hoisted(() => ({ chosen: null as string | null }));
vi.mock("../lib/commands", () => ({
  cmd: { pickDirectory: vi.fn(async () => dialog.chosen), diskPlaces: vi.fn(async () => ({})) },
}));

const { pickFolder } = await import("./PathField");

const places = { home: "/h/me", desktop: "/h/me/Desktop", downloads: "/h/me/Downloads" };

describe("picking a folder", () => {
  beforeEach(() => { dialog.chosen = null; });

  it.each([
    ["/h/me/Desktop", "/h/me/Desktop/Vorn Rozirari"],
    ["/h/me", "/h/me/Vorn Rozirari"],
    ["/h/me/Downloads/", "/h/me/Downloads/Vorn Rozirari"],
  ])("%j is taken as chosen unless it names the storage folder, then it is %j", async (chosen, storage) => {
    dialog.chosen = chosen;
    expect(await pickFolder("t", places, { propose: false })).toBe(chosen);
    expect(await pickFolder("t", places, { propose: true })).toBe(storage);
    // The first-run setup asks with no options: it names the storage folder.
    expect(await pickFolder("t", places)).toBe(storage);
  });
});
