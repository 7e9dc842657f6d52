import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { answerCopy, fetchRange, sizeFromContentRange, type FetchLike, type FrameLike } from "./copy";

// The page's type set has no Node types; the peers are plain Node servers all the same.
const { createServer } = await import("node:http" as string);
type Server = { close(): void; address(): { port: number } };

const BODY = Uint8Array.from({ length: 1000 }, (_, i) => i % 251);

// Three peers: one that honours Range, one that ignores it, one that always fails.
function serve(kind: "honours" | "ignores" | "fails"): Promise<{ server: Server; url: string }> {
  const server: Server = createServer((req: any, res: any) => {
    if (kind === "fails") { res.writeHead(404); res.end("gone"); return; }
    const m = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? "");
    if (kind === "honours" && m) {
      const a = Number(m[1]), b = Math.min(Number(m[2]), BODY.length - 1);
      if (a >= BODY.length) { res.writeHead(416, { "Content-Range": `bytes */${BODY.length}` }); res.end(); return; }
      res.writeHead(206, { "Content-Range": `bytes ${a}-${b}/${BODY.length}`, "Content-Length": b - a + 1 });
      res.end(BODY.subarray(a, b + 1));
      return;
    }
    res.writeHead(200, { "Content-Length": BODY.length });
    res.end(BODY);
  });
  return new Promise((resolve) => (server as any).listen(0, "127.0.0.1", () =>
    resolve({ server, url: `http://127.0.0.1:${server.address().port}/media.bin` })));
}

const peers: Record<string, { server: Server; url: string }> = {};
beforeAll(async () => {
  for (const kind of ["honours", "ignores", "fails"] as const) peers[kind] = await serve(kind);
});
afterAll(() => { for (const p of Object.values(peers)) p.server.close(); });

const realFetch = fetch as unknown as FetchLike;
const bytes = (buf: ArrayBuffer) => Array.from(new Uint8Array(buf));

describe("range fetch", () => {
  it.each([
    // peer, a, b, bytes kept, size
    ["honours", 10, 20, BODY.slice(10, 20), 1000],
    ["honours", 990, 1200, BODY.slice(990), 1000],
    ["ignores", 10, 20, BODY.slice(10, 20), 1000],
    ["ignores", 995, 1200, BODY.slice(995), 1000],
    ["ignores", 1200, 1300, new Uint8Array(0), 1000],
  ] as const)("%s server, bytes %i to %i", async (peer, a, b, want, size) => {
    const got = await fetchRange(realFetch, peers[peer].url, a, b);
    expect(bytes(got.buf)).toEqual(Array.from(want));
    expect(got.size).toBe(size);
  });

  it("asks for exactly the bytes a to b - 1", async () => {
    let asked = "";
    const fake: FetchLike = async (_url, init) => {
      asked = init.headers.Range;
      return { status: 206, headers: { get: () => "bytes 5-9/77" }, arrayBuffer: async () => new ArrayBuffer(5) };
    };
    expect((await fetchRange(fake, "x", 5, 10)).size).toBe(77);
    expect(asked).toBe("bytes=5-9");
  });

  it("any other status fails with the bounds and the status, as an error answer", async () => {
    await expect(fetchRange(realFetch, peers.fails.url, 3, 9)).rejects.toThrow("range 3-9: HTTP 404");
    expect(await answerCopy({ id: 7, type: "range", url: peers.honours.url, a: 2000, b: 2010 }, realFetch))
      .toEqual({ id: 7, ok: false, error: "range 2000-2010: HTTP 416" });
  });

  it.each([
    ["bytes 0-99/1234", 1234],
    ["bytes */1234", 1234],
    ["bytes 0-99/*", null],
    [null, null],
  ])("Content-Range %s gives size %s", (header, size) => {
    expect(sizeFromContentRange(header)).toBe(size);
  });
});

describe("frame copy", () => {
  function frame(fail: boolean) {
    const f = {
      closed: 0,
      allocationSize: () => 12,
      copyTo: async (dest: ArrayBuffer) => {
        if (fail) throw new Error("frame detached");
        new Uint8Array(dest).fill(3);
        return [{ offset: 0, stride: 4 }, { offset: 8, stride: 2 }];
      },
      close() { f.closed++; },
    };
    return f;
  }

  it("copies into one buffer of the allocation size with the plane layout, then closes the frame", async () => {
    const f = frame(false);
    const a = await answerCopy({ id: 1, frame: f as FrameLike }, realFetch);
    expect(a.ok && "layout" in a && a.layout).toEqual([{ offset: 0, stride: 4 }, { offset: 8, stride: 2 }]);
    expect(a.ok && bytes(a.buf)).toEqual(new Array(12).fill(3));
    expect(f.closed).toBe(1);
  });

  it("a failed copy still closes the frame and answers the error", async () => {
    const f = frame(true);
    expect(await answerCopy({ id: 2, frame: f as FrameLike }, realFetch)).toEqual({ id: 2, ok: false, error: "frame detached" });
    expect(f.closed).toBe(1);
  });
});
