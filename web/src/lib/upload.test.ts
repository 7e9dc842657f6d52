import { describe, expect, it } from "vitest";
import { createUploader, SMALL_CHUNK, type Destination } from "./upload";

// A back end whose chunk number `stopAt` (counted from 1) sees Stop pressed before it answers.
function stoppedDuring(stopAt: number) {
  const ctl = new AbortController();
  const seen: [string, unknown][] = [];
  let chunks = 0;
  const call = async (name: string, args?: unknown) => {
    seen.push([name, args instanceof Uint8Array ? args.byteLength : args]);
    if (name === "upload_channel") return "json";
    if (name === "upload_begin") return "U";
    if (name === "upload_chunk" && ++chunks === stopAt) ctl.abort();
    return null;
  };
  return { ctl, seen, up: createUploader(call) };
}

describe("stopping an upload", () => {
  it.each<[string, number, number, Destination]>([
    ["the only chunk", 10, 1, { to: "into", dir: "/p/a", name: "f.png" }],
    ["the last of two chunks", SMALL_CHUNK + 10, 2, { to: "put", dir: "/p/a", name: "f.bin" }],
    ["the only chunk of an attachment", 3, 1, { to: "attachment", objectId: "o1", name: "f.txt" }],
  ])("during %s places nothing and aborts the upload", async (_, size, stopAt, dest) => {
    const b = stoppedDuring(stopAt);
    await expect(b.up.upload(new Uint8Array(size), dest, { signal: b.ctl.signal })).rejects.toThrow("cancelled");
    const names = b.seen.map((s) => s[0]);
    expect(names.filter((n) => n.startsWith("upload_finish"))).toEqual([]);
    expect(b.seen.filter((s) => s[0] === "upload_abort")).toEqual([["upload_abort", { id: "U" }]]);
    expect(names.filter((n) => n === "upload_chunk")).toHaveLength(stopAt);
  });
});
