import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { realClock } from "../lib/clock";
import { collectPending, ORPHAN_WAIT_MS, type CollectDeps } from "./collect";
import { genJob, nodeOfJob, randomId } from "./ids";
import { pngSize, serviceImages, toDataUrl } from "./images";
import { cancelText, startImages } from "./runs";
import { runAttempt, RETRY_WINDOW_MS, type GenCommands } from "./service";
import { shelve, SHELF_ID } from "./shelf";

type Obj = Record<string, any>;

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const be32 = (n: number) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
/** A PNG header of w × h (enough bytes for the size). */
const pngB64 = (w: number, h: number) => b64([137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, ...be32(w), ...be32(h), 8, 2, 0, 0, 0]);
const JPEG = b64([0xff, 0xd8, 0xff, 0xe0, 0, 16, 74, 70, 73, 70, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xff, 0xdb, 0, 67, 0]);
const agg = (code: number, message = "шлюз") => ({ value: { code, message, retry_after_seconds: 0 } });
const OK = { result: { data: [{ b64_json: pngB64(64, 32) }] }, credits_charged: 3, credits_left: 97 };

beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(new Date(2026, 5, 1, 10, 0)); });
afterEach(() => { vi.useRealTimers(); });

function service(script: (attempt: number, req: Obj) => unknown) {
  const sent: Obj[] = [];
  const acks: string[] = [];
  const cmd: GenCommands = {
    aggGenerate: async (req: any) => { sent.push({ ...req, at: Date.now() }); const r = script(sent.length, req); if (r instanceof Promise) return r; if (r && typeof r === "object" && "value" in r) throw r; return r; },
    jobAck: async (k) => { acks.push(k); },
    legalState: async () => ({ needs_offer: false }),
  };
  return { cmd, sent, acks };
}

describe("an AI-service attempt's retries", () => {
  it.each([
    [0, true], [502, true], [503, true], [504, true], [451, false], [500, false], [429, false],
  ])("code %i retried with the same key: %s", async (code, retried) => {
    const s = service((n) => (n === 1 ? agg(code) : OK));
    const notes: Obj[] = [];
    const p = runAttempt({ cmd: s.cmd, clock: realClock, page: "page-1" }, { key: "k-1", started: Date.now() },
      { kind: "image", model: "m", params: { prompt: "кот" }, job: "gen:n1" }, (n) => notes.push(n)).catch((e) => e);
    await vi.runAllTimersAsync();
    const out = await p;
    expect(s.sent.map((r) => r.idempotency_key)).toEqual(retried ? ["k-1", "k-1"] : ["k-1"]);
    if (retried) {
      expect(out).toEqual(OK);
      expect(notes).toEqual([{ attempt: 1, why: "шлюз", nextSec: 5, lost: true }]);
      expect(s.sent[1].at - s.sent[0].at).toBe(5_000);
    } else {
      expect(out).toMatchObject({ code });
      expect(s.acks).toEqual(["k-1"]);
    }
    expect(s.sent[0]).toMatchObject({ kind: "image", model: "m", job: "gen:n1", page: "page-1", timeout_sec: null });
  });

  it("waits 5, 15, 30, then 60 s and, at 1 h 59 min 50 s, gives up with gen:expired and acknowledges the key", async () => {
    const s = service(() => agg(503));
    const started = Date.now();
    const p = runAttempt({ cmd: s.cmd, clock: realClock }, { key: "k-2", started }, { kind: "image", model: "m", params: {}, job: "gen:n" }).catch((e) => e);
    await vi.runAllTimersAsync();
    const err = await p;
    const gaps = s.sent.slice(1).map((r, i) => (r.at - s.sent[i].at) / 1000);
    expect(gaps.slice(0, 5)).toEqual([5, 15, 30, 60, 60]);
    const last = s.sent[s.sent.length - 1].at - started;
    expect(last).toBe(RETRY_WINDOW_MS - 10_000); // 1 h 59 min 50 s: the next 60 s would pass the window
    expect(err).toMatchObject({ code: 410, message: "gen:expired" });
    expect(s.acks).toEqual(["k-2"]);
  });

  it("a cancellation is not retried, neither the back end's nor a stop during the wait", async () => {
    const s = service(() => ({ value: { code: 0, message: "Запрос отменён", retry_after_seconds: 0 } }));
    await expect(runAttempt({ cmd: s.cmd, clock: realClock }, { key: "k", started: Date.now() }, { kind: "image", model: "m", params: {}, job: "j" }))
      .rejects.toMatchObject({ message: "Запрос отменён" });
    expect(s.sent.length).toBe(1);

    const t = service(() => agg(503));
    const stop = new AbortController();
    const p = runAttempt({ cmd: t.cmd, clock: realClock, signal: stop.signal }, { key: "k", started: Date.now() }, { kind: "image", model: "m", params: {}, job: "j" }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(1_000);
    stop.abort();
    await vi.runAllTimersAsync();
    expect((await p).message).toBe("Запрос отменён");
    expect(t.sent.length).toBe(1);
  });
});

describe("pictures of the answer", () => {
  it.each([
    ["a PNG's size from its header", toDataUrl(pngB64(1536, 1024)), { width: 1536, height: 1024 }],
    ["a JPEG gives 0 × 0", "data:image/jpeg;base64," + JPEG, { width: 0, height: 0 }],
    ["a broken text gives 0 × 0", "data:image/png;base64,@@@", { width: 0, height: 0 }],
  ])("%s", (_n, url, size) => expect(pngSize(url)).toEqual(size));

  it("prefixes bare base64 and keeps data URLs", () => {
    expect(serviceImages({ data: [{ b64_json: pngB64(2, 3) }, { b64_json: "data:image/png;base64," + pngB64(4, 5) }, {}] }))
      .toEqual([{ url: "data:image/png;base64," + pngB64(2, 3), width: 2, height: 3 }, { url: "data:image/png;base64," + pngB64(4, 5), width: 4, height: 5 }]);
  });

  it("job ids name their node again", () => {
    expect([genJob("n1"), genJob("n1", 2), "gen:a#b#12", "chat:x", 5].map(nodeOfJob)).toEqual(["n1", "n1", "a#b", null, null]);
    expect(randomId({}, () => 0.5)).toMatch(/^[0-9a-f]{8}(-[0-9a-f]{8}){3}$/);
  });
});

function saving() {
  const log: string[] = [];
  let n = 0;
  const cmd = {
    jobAck: async (k: string) => { log.push("ack " + k); },
    logGenResult: async (k: string, name: string, size: unknown) => { log.push(`log ${k} ${name} ${size}`); },
    projfsStamp: async () => "1234-99",
    getMediaPath: async (name: string) => "/media/" + name,
  };
  const save = async () => "local-media://g" + ++n + ".png";
  return { cmd, save, log };
}

describe("a run of several pictures", () => {
  it("cancelled after the first finished keeps one picture and aborts every sub-job", async () => {
    const sv = saving();
    const aborted: string[] = [];
    const hanging: ((e: unknown) => void)[] = [];
    const cmd = {
      ...sv.cmd, legalState: async () => ({ needs_offer: false }),
      aggGenerate: (req: any) => (req.job === "gen:card#0" ? Promise.resolve(OK) : new Promise((_r, reject) => { hanging.push(reject); })),
      abortJob: async (k: string) => { aborted.push(k); hanging.shift()?.({ value: { code: 0, message: "Запрос отменён", retry_after_seconds: 0 } }); },
    };
    const seen: unknown[] = [];
    const run = startImages({ cmd, clock: realClock, save: sv.save, onSaved: (s) => seen.push(...s) }, "card", 3, "m", () => ({}));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.length).toBe(1);
    run.cancel();
    const out = await run.done;
    expect(out.saved).toEqual([{ ref: "local-media://g1.png", width: 64, height: 32 }]);
    expect(out.errors).toEqual([]);
    expect(aborted).toEqual(["gen:card", "gen:card#0", "gen:card#1", "gen:card#2"]);
    expect(sv.log.filter((l) => l.startsWith("log"))).toEqual([expect.stringMatching(/^log \S+ g1\.png 1234$/)]);
    expect(cancelText(out.saved.length)).toBe("Отменено. Готовых картинок: 1. Посчитанное уже в медиатеке, полка «Генерации» — оплаченное не потеряно");
    expect(cancelText(0)).toBe("Отменено. Готовых картинок: 0.");
  });
});

describe("collecting results after a restart", () => {
  const entry = (key: string, o: Obj) => ({ key, job: "gen:n1", kind: "agg", page: "restored", done: true, expired: false, started_ms: new Date(2026, 5, 1, 9, 5).getTime(), ...o });

  function setup(pending: Obj[], nodes: string[], ranMs = 0) {
    const sv = saving();
    const claims: string[] = [];
    const told: string[] = [];
    const attached: [string, unknown[]][] = [];
    const shelf: unknown[] = [];
    const claimFails = new Set(["bad"]);
    const deps: CollectDeps = {
      cmd: { ...sv.cmd, jobPending: async () => pending, jobClaim: async (k) => { claims.push(k); if (claimFails.has(k)) throw new Error("нет"); return OK; } },
      clock: realClock, page: "this-page", pageStarted: Date.now() - ranMs, handled: new Set(),
      nodeExists: (id) => nodes.includes(id), attach: (id, s) => attached.push([id, s]), toShelf: (s) => shelf.push(...s),
      save: sv.save, tell: (t) => told.push(t),
    };
    return { deps, claims, told, attached, shelf, log: sv.log };
  }

  it("an expired one is claimed, acknowledged and reported with its time and key", async () => {
    const s = setup([entry("abcdef0123456789", { expired: true })], ["n1"]);
    await collectPending(s.deps);
    expect(s.claims).toEqual(["abcdef0123456789"]);
    expect(s.log).toEqual(["ack abcdef0123456789"]);
    expect(s.told).toEqual(["Генерация от 09:05 не дошла: сервер хранит готовые результаты два часа, и этот срок прошёл. Напишите в поддержку с номером генерации abcdef01 — проверим списание."]);
  });

  it("entries of this page load are left to their own calls; a node that exists gets its pictures, once", async () => {
    const s = setup([entry("mine", { page: "this-page" }), entry("k1", {}), entry("k2", { job: "gen:n1#1", started_ms: 0 }), entry("chat", { job: "chat:c1" })], ["n1"]);
    await collectPending(s.deps);
    await collectPending(s.deps);
    expect(s.claims).toEqual(["k1", "k2"]);
    expect(s.attached.map(([id, saved]) => [id, saved.length])).toEqual([["n1", 1], ["n1", 1]]);
    expect(s.told).toEqual(["Результат генерации от 09:05 пришёл после перезапуска: картинок 2."]);
    expect(s.log.filter((l) => l.startsWith("ack"))).toEqual(["ack k1", "ack k2"]);
  });

  it.each([
    ["before the page has run 300 s nothing is taken", ORPHAN_WAIT_MS - 1, [], []],
    ["after 300 s the pictures go to the shelf", ORPHAN_WAIT_MS, ["k1", "bad"], ["Генерация от 09:05 пришла после перезапуска, а её нода не найдена — картинок: 1, они в медиатеке, в «Генерациях»."]],
  ])("a node that is gone: %s; a failed claim is acknowledged and skipped", async (_n, ran, claims, told) => {
    const s = setup([entry("k1", {}), entry("bad", {}), entry("running", { done: false })], [], ran);
    await collectPending(s.deps);
    expect(s.claims).toEqual(claims);
    expect(s.told).toEqual(told);
    expect(s.shelf.length).toBe(claims.length ? 1 : 0);
    if (claims.length) expect(s.log.filter((l) => l.startsWith("ack"))).toEqual(["ack k1", "ack bad"]);
  });
});

describe("the generations shelf", () => {
  it("makes the shelf once and adds each picture once", () => {
    const pic = (n: number) => ({ ref: `local-media://g${n}.png`, path: `/media/g${n}.png`, width: 4, height: 2 });
    let id = 0;
    const newId = () => String(++id);
    const doc = { media: [{ id: "old", extPath: "/media/g1.png" }], mediaFolders: [] };
    const once = shelve(doc, [pic(1), pic(2)], 5, newId);
    expect(once.mediaFolders).toEqual([{ id: SHELF_ID, name: "Генерации", parentId: null }]);
    expect(once.media.slice(1)).toEqual([{ id: "md_1", name: "g2.png", extPath: "/media/g2.png", ownerId: null, homeId: null, folderId: SHELF_ID,
      kind: "image", width: 4, height: 2, thumb: null, addedAt: 5 }]);
    const twice = shelve(once, [pic(2), pic(3)], 6, newId);
    expect(twice.mediaFolders.length).toBe(1);
    expect(twice.media.map((m: Obj) => m.extPath)).toEqual(["/media/g1.png", "/media/g2.png", "/media/g3.png"]);
    expect(shelve(twice, [pic(3)], 7, newId)).toBe(twice);
  });
});
