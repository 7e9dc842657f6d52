import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

describe("asking for the projects screen", () => {
  beforeEach(() => { vi.resetModules(); vi.stubGlobal("window", new EventTarget()); });
  afterEach(() => { vi.unstubAllGlobals(); });

  it("a request made before anybody listens is held (the last one) and handed over once", async () => {
    const { onShowProjects, showProjects } = await import("./showRequest");
    showProjects("u1");
    showProjects("u2");
    const heard: (string | null)[] = [];
    const off = onShowProjects((id) => heard.push(id));
    expect(heard).toEqual(["u2"]);
    showProjects(null);
    showProjects("u3");
    expect(heard).toEqual(["u2", null, "u3"]);
    off();
    // Nobody listens again: the next request waits for the next listener, the old one does not hear it.
    showProjects("u4");
    expect(heard).toEqual(["u2", null, "u3"]);
    const later: (string | null)[] = [];
    onShowProjects((id) => later.push(id));
    expect(later).toEqual(["u4"]);
    expect(heard).toEqual(["u2", null, "u3"]);
  });

  it("with nothing held a new listener hears only what comes after", async () => {
    const { onShowProjects, showProjects } = await import("./showRequest");
    const heard: (string | null)[] = [];
    onShowProjects((id) => heard.push(id));
    expect(heard).toEqual([]);
    showProjects("u1");
    expect(heard).toEqual(["u1"]);
  });
});
