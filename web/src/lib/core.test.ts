import { describe, expect, it } from "vitest";
import { answerOf, createCore, earlyCall, earlyRead, parseEventBlocks, peekEarly, pickTransport, tokenFrom, CommandError, type Env } from "./core";
import { createUploader, SMALL_CHUNK, LARGE_CHUNK } from "./upload";
import { createExit, createGenerationCounter } from "./exit";
import { uniqueId, copyJobId } from "./ids";

const { readFileSync } = await import("node:fs" as string);

function env(protocol: string, hash = "", answer: (url: string, init: RequestInit) => Response = () => new Response("null")) {
  const calls: { url: string; init: RequestInit }[] = [];
  const store = new Map<string, string>();
  const target: Record<string, unknown> = {};
  const e: Env = {
    location: { protocol, origin: protocol === "vorn:" ? "vorn://localhost" : "http://127.0.0.1:4000", hash },
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    fetch: (async (url: string, init: RequestInit) => { calls.push({ url, init }); return answer(url, init); }) as typeof fetch,
    target,
  };
  return { e, calls, store, target };
}

describe("core over both transports", () => {
  it("the window posts to ipc://localhost with JSON and takes pushed events", async () => {
    const { e, calls, target } = env("vorn:");
    const c = createCore(pickTransport(e));
    expect(await c.invoke("get_storage_root", {})).toBeNull();
    expect(calls[0].url).toBe("ipc://localhost/get_storage_root");
    expect((calls[0].init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
    const got: unknown[] = [];
    const off = c.listen("tray-exit-requested", (p) => got.push(p));
    c.ready();
    (target.__vornEvent as (n: string, p: unknown) => void)("tray-exit-requested", null);
    off();
    (target.__vornEvent as (n: string, p: unknown) => void)("tray-exit-requested", 1);
    expect(got).toEqual([null]);
    expect(c.convertFileSrc("/home/me/a b#.png")).toBe("asset://localhost/%2Fhome%2Fme%2Fa%20b%23.png");
  });

  it("the bridge sends the token from the fragment, keeps it for a reload, and serves files under /asset/", async () => {
    const first = env("http:", "#vorn-ipc-token=abc%20d");
    const cookies: string[] = [];
    first.e.setCookie = (c) => cookies.push(c);
    const c = createCore(pickTransport(first.e));
    await c.invoke("plugin:window|close", { label: "main" });
    expect(first.calls[0].url).toBe("http://127.0.0.1:4000/ipc/plugin%3Awindow%7Cclose");
    expect((first.calls[0].init.headers as Record<string, string>)["x-vorn-ipc-token"]).toBe("abc d");
    expect(c.convertFileSrc("/home/me/a b#.png")).toBe("http://127.0.0.1:4000/asset/%2Fhome%2Fme%2Fa%20b%23.png");
    expect(cookies).toEqual(["vorn-ipc-token=abc%20d; path=/; SameSite=Strict"]);
    const reload = env("http:");
    reload.e.storage = first.e.storage;
    await createCore(pickTransport(reload.e)).invoke("x");
    expect((reload.calls[0].init.headers as Record<string, string>)["x-vorn-ipc-token"]).toBe("abc d");
  });

  it("400 rejects with the back end's value; raw bytes go as octet-stream with the page's headers", async () => {
    const { e, calls } = env("vorn:", "", (url) =>
      url.endsWith("nope") ? new Response(JSON.stringify("Command nope not found"), { status: 400 }) : new Response('"ok"'));
    const c = createCore(pickTransport(e));
    await expect(c.invoke("nope")).rejects.toEqual(new CommandError("Command nope not found"));
    await c.invoke("upload_chunk", new Uint8Array([1, 2]), { headers: { "x-upload-id": "u1" } });
    const h = calls[1].init.headers as Record<string, string>;
    expect([h["Content-Type"], h["x-upload-id"], calls[1].init.body]).toEqual(["application/octet-stream", "u1", new Uint8Array([1, 2])]);
  });

  it("the entry document's early calls send the core's own requests; each answer is given once", async () => {
    const early = readFileSync(new URL("../../early.js", import.meta.url), "utf8");
    const json = (body: string, status = 200) => new Response(body, { status, headers: { "Content-Type": "application/json" } });
    // protocol, fragment, token kept from an earlier load, the answer, what the read gives, what the
    // other two calls give
    const cases: [string, string, string | null, Response, unknown, unknown][] = [
      ["vorn:", "", null, json(JSON.stringify("{}")), "{}", "{}"],
      ["http:", "#vorn-ipc-token=abc%20d", null, json(JSON.stringify("{}")), "{}", "{}"],
      ["http:", "", "kept", json("null"), null, null],
      ["http:", "#vorn-ipc-token=t", null, json(JSON.stringify("нет доступа"), 400), new CommandError("нет доступа"), new CommandError("нет доступа")],
      // The read asked for plain text; the others did not.
      ["http:", "#vorn-ipc-token=t", null, new Response("\"Ж\"", { headers: { "Content-Type": "text/plain; charset=utf-8" } }), "\"Ж\"", "Ж"],
    ];
    for (const [protocol, hash, kept, answer, read, others] of cases) {
      const viaCore = env(protocol, hash);
      if (kept) viaCore.store.set("vorn.ipcToken", kept);
      const core = createCore(pickTransport(viaCore.e));
      // The read as the store sends it (cmd.readTrackerJson).
      await core.invoke("read_tracker_json", {}, { large: true, text: true });
      for (const name of ["get_storage_root", "check_foreign_lock", "legal_state"]) await core.invoke(name);
      const given: Response[] = [];
      const viaPage = env(protocol, hash, () => { const r = answer.clone(); given.push(r); return r; });
      if (kept) viaPage.store.set("vorn.ipcToken", kept);
      const win = { location: viaPage.e.location, sessionStorage: viaPage.e.storage, fetch: viaPage.e.fetch };
      new Function("window", early)(win);
      expect(viaPage.calls).toEqual(viaCore.calls);
      const target = win as unknown as Record<string, unknown>;
      // Each answer is taken in as it comes, before the page's code asks for it.
      await Promise.allSettled(Object.values(target.__vornEarly as Record<string, Promise<unknown>>));
      expect(given.map((r) => r.bodyUsed)).toEqual([true, true, true, true]);
      // A look at an answer (the first screen's) leaves it to be taken.
      const peeked = peekEarly("legal_state", target);
      const got = [earlyRead(target), earlyCall("get_storage_root", target), earlyCall("check_foreign_lock", target), earlyCall("legal_state", target)];
      expect([earlyRead(target), earlyCall("get_storage_root", target), earlyCall("check_foreign_lock", target), earlyCall("legal_state", target)])
        .toEqual([null, null, null, null]);
      expect(peekEarly("legal_state", target)).toBeNull();
      for (const [answered, want] of [[got[0], read], [got[1], others], [got[2], others], [got[3], others], [peeked, others]] as const) {
        if (want instanceof CommandError) await expect(answered).rejects.toEqual(want);
        else expect(await answered).toBe(want);
      }
    }
  });

  it("a large answer, read as a blob, gives what the stream gives: values, plain text and errors", async () => {
    const text = JSON.stringify({ tasks: [{ title: "Задача «с кавычками» и эмодзи 🎬", note: "a\nb" }] });
    const doc = JSON.stringify(text);
    const PLAIN = "text/plain; charset=utf-8";
    // body, status, content type, what the call settles with
    const cases: [string, number, string, unknown][] = [
      [doc, 200, "application/json", ["ok", text]],
      ["null", 200, "application/json", ["ok", null]],
      ["", 200, "application/json", ["ok", null]],
      ["не JSON", 200, "application/json", ["ok", "не JSON"]],
      [JSON.stringify("нет доступа"), 400, "application/json", ["failed", new CommandError("нет доступа")]],
      // A text answer sent as plain text is that text, even where it reads as JSON.
      [text, 200, PLAIN, ["ok", text]],
      ["null", 200, PLAIN, ["ok", "null"]],
      ["", 200, "TEXT/PLAIN", ["ok", ""]],
      // Errors stay JSON; a type that only begins like plain text is no plain text.
      [JSON.stringify("нет доступа"), 400, PLAIN, ["failed", new CommandError("нет доступа")]],
      [doc, 200, "text/plainer", ["ok", text]],
    ];
    for (const [body, status, type, want] of cases) {
      const [viaStream, viaBlob] = await Promise.all([false, true].map((large) =>
        answerOf(new Response(body, { status, headers: { "Content-Type": type } }), undefined, large, true).then((v) => ["ok", v], (e) => ["failed", e])));
      expect(viaBlob).toEqual(viaStream);
      expect(viaBlob).toEqual(want);
    }
    // Plain text counts only where it was asked for.
    expect(await answerOf(new Response("null", { headers: { "Content-Type": PLAIN } }))).toBeNull();
    const c = createCore(pickTransport(env("http:", "#vorn-ipc-token=t", () => new Response(doc)).e));
    expect(await c.invoke("read_tracker_json", {}, { large: true })).toBe(JSON.parse(doc));
  });

  it("splits server-sent events and keeps the unfinished tail", () => {
    expect(parseEventBlocks(": open\n\nevent: a\ndata: {\"x\":1}\n\nevent: b\ndata: nu"))
      .toEqual({ events: [["a", "{\"x\":1}"]], rest: "event: b\ndata: nu" });
    expect(tokenFrom("#foo=1&vorn-ipc-token=T")).toBe("T");
    expect(tokenFrom("#x")).toBeNull();
  });
});

describe("uploads", () => {
  function backend(probe: unknown) {
    const seen: [string, unknown, Record<string, string> | undefined][] = [];
    const call = async (name: string, args?: unknown, o?: { headers?: Record<string, string> }) => {
      seen.push([name, args instanceof Uint8Array ? args.byteLength : args, o?.headers]);
      if (name === "upload_channel") { if (probe instanceof Error) throw probe; return probe; }
      if (name === "upload_begin") return "U";
      if (name === "upload_finish_put") return "done";
      if (name === "upload_chunk" && (args as Uint8Array).byteLength === 7) throw new Error("disk full");
      return null;
    };
    return { seen, up: createUploader(call) };
  }
  it.each([["json", SMALL_CHUNK], ["bytes", LARGE_CHUNK], [new Error("x"), LARGE_CHUNK]] as const)(
    "probe %s gives chunks of %d", async (probe, size) => expect(await backend(probe).up.chunkSize()).toBe(size));

  it("sends chunks in order with the upload id and finishes; an empty file sends no chunk", async () => {
    const b = backend("json");
    const ratios: number[] = [];
    await b.up.upload(new Uint8Array(SMALL_CHUNK + 10), { to: "put", dir: "/d", name: "f" }, { onProgress: (r) => ratios.push(r) });
    expect(b.seen.slice(2).map((s) => [s[0], s[1]])).toEqual([["upload_chunk", SMALL_CHUNK], ["upload_chunk", 10], ["upload_finish_put", { id: "U", dir: "/d", name: "f", size: SMALL_CHUNK + 10 }]]);
    expect(b.seen[2][2]).toEqual({ "x-upload-id": "U" });
    expect(ratios[1]).toBe(1);
    const empty = backend("json");
    await empty.up.upload(new Uint8Array(0), { to: "media", ext: "png" });
    expect(empty.seen.map((s) => s[0])).toEqual(["upload_channel", "upload_begin", "upload_finish_media"]);
  });

  it("aborts the upload on a failure or a cancel and passes the error on", async () => {
    const b = backend("json");
    await expect(b.up.upload(new Uint8Array(7), { to: "media", ext: "png" })).rejects.toThrow("disk full");
    expect(b.seen.at(-1)).toEqual(["upload_abort", { id: "U" }, undefined]);
    const ac = new AbortController();
    ac.abort();
    await expect(b.up.upload(new Uint8Array(3), { to: "media", ext: "png" }, { signal: ac.signal })).rejects.toThrow("cancelled");
  });
});

describe("exit sequence", () => {
  function fixture(running: number, answer: boolean) {
    const steps: string[] = [];
    let release: (v: boolean) => void = () => {};
    const exit = createExit({
      running: () => running,
      ask: (n) => { steps.push("ask " + n); return new Promise((r) => { release = r; }); },
      save: async () => { steps.push("save"); },
      mirrorFolder: () => null,
      pushMirror: async () => {},
      quit: async () => { steps.push("quit"); },
    });
    return { exit, steps, answer: () => release(answer) };
  }
  it("without running generations it saves and quits without asking", async () => {
    const f = fixture(0, true);
    expect(await f.exit()).toBe("quit");
    expect(f.steps).toEqual(["save", "quit"]);
  });
  it("asks once even when exit is requested twice, then quits once", async () => {
    const f = fixture(2, true);
    const first = f.exit();
    expect(await f.exit()).toBe("ignored");
    f.answer();
    expect(await first).toBe("quit");
    expect(f.steps).toEqual(["ask 2", "save", "quit"]);
  });
  it("'wait' ends the sequence", async () => {
    const f = fixture(1, false);
    const r = f.exit();
    f.answer();
    expect(await r).toBe("stayed");
    expect(f.steps).toEqual(["ask 1"]);
  });
  it("counts running generations per key", () => {
    const c = createGenerationCounter();
    c.onProgress({ key: "a", phase: "queued" });
    c.onProgress({ key: "b", phase: "running" });
    c.onProgress({ key: "a", phase: "done" });
    c.onProgress(null);
    expect(c.count()).toBe(1);
  });
  it("a generation with the back end's phases ends when its answer is read or its call settles", () => {
    const c = createGenerationCounter();
    c.onProgress({ key: "a", phase: "draw" });
    c.onProgress({ key: "a", phase: "queue" });
    c.onProgress({ key: "a", phase: "load", got: 4, total: 10 });
    c.onProgress({ key: "b", phase: "draw" });
    expect(c.count()).toBe(2);
    c.onProgress({ key: "a", phase: "load", got: 10, total: 10 });
    expect(c.count()).toBe(1);
    c.settle("b");
    expect(c.count()).toBe(0);
  });
});

describe("job ids", () => {
  it("unique ids are 7 random base-36 characters and the last 3 of the time", () => {
    expect(uniqueId(() => 0.5, () => 36 ** 4 + 5)).toBe("iiiiiii" + "005");
    expect(copyJobId(35)).toMatch(/^cpz[0-9a-z]+$/);
  });
});
