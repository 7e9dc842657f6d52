import { describe, expect, it } from "vitest";
import { preloaded } from "./preload";

const Screen = (p: { n: number }) => p.n;

describe("a screen's module fetched ahead of its draw", () => {
  it("is fetched once however often it is started, and drawn directly once it is there", async () => {
    let fetches = 0;
    let arrive!: (c: typeof Screen) => void;
    const p = preloaded(() => { fetches++; return new Promise<typeof Screen>((r) => { arrive = r; }); });
    const started = [p.start(), p.start()];
    expect(fetches).toBe(1);
    expect(p.ready()).toBe(false);
    // Before it arrives the draw goes through a lazy component, which suspends.
    const before = (p.Component as (props: { n: number }) => any)({ n: 1 });
    expect(before.type).not.toBe(Screen);
    expect((before.type as { $$typeof?: symbol }).$$typeof).toBe(Symbol.for("react.lazy"));
    arrive(Screen);
    await Promise.all(started);
    expect(p.ready()).toBe(true);
    const after = (p.Component as (props: { n: number }) => any)({ n: 2 });
    expect(after.type).toBe(Screen);
    expect(after.props).toEqual({ n: 2 });
    expect(fetches).toBe(1);
  });

  it("a failed fetch is not kept: the next start fetches again, and start itself never rejects", async () => {
    let fetches = 0;
    const p = preloaded(() => (++fetches === 1 ? Promise.reject(new Error("offline")) : Promise.resolve(Screen)));
    await expect(p.start()).resolves.toBeUndefined();
    expect(p.ready()).toBe(false);
    await p.start();
    expect(fetches).toBe(2);
    expect(p.ready()).toBe(true);
  });
});
