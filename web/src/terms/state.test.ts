import { describe, expect, it, vi } from "vitest";

// The two start calls answer when the test says so.
const pending: Record<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }> = {};
vi.mock("../lib/commands", () => {
  const call = (name: string) => () => new Promise((resolve, reject) => { pending[name] = { resolve, reject }; });
  return { cmd: { legalState: call("state"), legalVersions: call("versions") } };
});

const { startTermsCheck, terms } = await import("./state");

const view = (needs_license: boolean, version: string) => ({
  accepted: {}, versions: { license: version }, urls: {}, embedded: "1.1", pending: 0, needs_license, needs_offer: false,
  license_before: true, needs_transitional: false, stale: [], reask: [], crash_anon: true,
});

describe("the legal view at start", () => {
  it("keeps the server's editions when the stored state answers after them, and takes no answer that is not a view", async () => {
    startTermsCheck();
    startTermsCheck();
    pending.versions.resolve(view(true, "1.2"));
    await Promise.resolve();
    await Promise.resolve();
    pending.state.resolve(view(false, "1.1"));
    await new Promise((r) => setTimeout(r, 0));
    expect(terms.get()?.versions.license).toBe("1.2");
    expect(terms.get()?.needs_license).toBe(true);
    terms.take("net:timeout");
    expect(terms.get()?.versions.license).toBe("1.2");
  });
});
