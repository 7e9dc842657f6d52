// The page's one way to the back end. Two transports answer the same calls:
// the desktop window (ipc:// scheme, events pushed through window.__vornEvent) and the
// headless bridge (POST /ipc/<name> with a token, events as a server-sent stream).
import { parseWithIds, stringifyWithIds, type IdKeys } from "./exactIds";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Handler = (payload: any) => void;

const TOKEN_KEY = "vorn.ipcToken";
const TOKEN_HEADER = "x-vorn-ipc-token";

export interface Transport {
  kind: "window" | "bridge";
  call(name: string, body: BodyInit | null, headers: Record<string, string>): Promise<Response>;
  /** Where a worker can send the same call itself; none where only the page can call. */
  endpoint?(name: string): { url: string; headers: Record<string, string> };
  /** Starts delivering events to `emit`; the desktop shell pushes them by itself. */
  start(emit: (name: string, payload: unknown) => void): void;
  assetBase: string | null;
}

export interface Env {
  location: { protocol: string; origin: string; hash: string };
  storage?: { getItem(k: string): string | null; setItem(k: string, v: string): void };
  fetch: typeof fetch;
  target?: Record<string, unknown>;
  /** The page's cookie jar (document.cookie's setter). */
  setCookie?: (cookie: string) => void;
}

export function tokenFrom(hash: string): string | null {
  const m = /(?:^#|&)vorn-ipc-token=([^&]+)/.exec(hash);
  return m ? decodeURIComponent(m[1]) : null;
}

export function pickTransport(env: Env): Transport {
  const { location } = env;
  if (location.protocol === "http:" || location.protocol === "https:") {
    let token = tokenFrom(location.hash);
    if (token) env.storage?.setItem(TOKEN_KEY, token);
    else token = env.storage?.getItem(TOKEN_KEY) ?? "";
    // Media elements send no custom header: the bridge also takes the token as this cookie,
    // which only the page's own origin gets.
    env.setCookie?.(`vorn-ipc-token=${encodeURIComponent(token)}; path=/; SameSite=Strict`);
    return bridgeTransport(env, location.origin, token);
  }
  return windowTransport(env);
}

function windowTransport(env: Env): Transport {
  return {
    kind: "window",
    assetBase: "asset://localhost/",
    call: (name, body, headers) =>
      env.fetch("ipc://localhost/" + encodeURIComponent(name), { method: "POST", headers, body }),
    start(emit) {
      if (env.target) env.target.__vornEvent = (name: string, payload: unknown) => emit(name, payload);
    },
  };
}

function bridgeTransport(env: Env, origin: string, token: string): Transport {
  return {
    kind: "bridge",
    assetBase: origin + "/asset/",
    endpoint: (name) => ({ url: origin + "/ipc/" + encodeURIComponent(name), headers: { [TOKEN_HEADER]: token } }),
    call: (name, body, headers) =>
      env.fetch(origin + "/ipc/" + encodeURIComponent(name), {
        method: "POST",
        headers: { ...headers, [TOKEN_HEADER]: token },
        body,
      }),
    start(emit) {
      void readEvents(env, origin, token, emit);
    },
  };
}

/** Splits a server-sent event stream into (name, data) pairs; keeps the unfinished tail. */
export function parseEventBlocks(buffer: string): { events: [string, string][]; rest: string } {
  const events: [string, string][] = [];
  let rest = buffer;
  for (;;) {
    const end = rest.indexOf("\n\n");
    if (end < 0) break;
    const block = rest.slice(0, end);
    rest = rest.slice(end + 2);
    let name = "message";
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line.startsWith("event: ")) name = line.slice(7);
      else if (line.startsWith("data: ")) data.push(line.slice(6));
    }
    if (data.length) events.push([name, data.join("\n")]);
  }
  return { events, rest };
}

async function readEvents(env: Env, origin: string, token: string,
                          emit: (name: string, payload: unknown) => void) {
  for (let attempt = 0; ; attempt++) {
    try {
      const res = await env.fetch(origin + "/ipc/events", { headers: { [TOKEN_HEADER]: token } });
      if (!res.ok || !res.body) throw new Error("events: HTTP " + res.status);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      attempt = 0;
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        const parsed = parseEventBlocks(buffer);
        buffer = parsed.rest;
        for (const [name, data] of parsed.events) {
          let payload: unknown = null;
          try { payload = JSON.parse(data); } catch { payload = data; }
          emit(name, payload);
        }
      }
    } catch {
      // the bridge is gone or restarting; try again a little later
    }
    await new Promise((r) => setTimeout(r, Math.min(5000, 250 * 2 ** Math.min(attempt, 4))));
  }
}

export class CommandError extends Error {
  constructor(readonly value: unknown) {
    super(typeof value === "string" ? value : JSON.stringify(value));
    this.name = "CommandError";
  }
}

/** headers: extra request headers; ids: keys whose integers are 64-bit ids, kept as text (exactIds.ts);
 *  large: an answer of megabytes (the document), read as a blob; text: a text answer is asked for
 *  as plain text, its own bytes, rather than as a JSON string to be parsed first. */
export type CallOptions = { headers?: Record<string, string>; ids?: IdKeys; large?: boolean; text?: boolean };

export interface Core {
  transport: Transport;
  invoke<T = any>(name: string, args?: unknown, options?: CallOptions): Promise<T>;
  listen(event: string, handler: Handler): () => void;
  /** The URL under which the asset scheme (or the bridge's /asset/ route) shows a local file. */
  convertFileSrc(path: string): string | null;
  ready(): void;
}

/** The request header of a call with `text` (early.js sends the same). */
const TEXT_ANSWER = { Accept: "text/plain" } as const;

/** A call's answer: the JSON value of a 200, else the rejection with the error value. With `text`,
 *  a 200 the bridge sent as plain text is that text. */
export async function answerOf<T = any>(res: Response, ids?: IdKeys, large = false, text = false): Promise<T> {
  // A blob reaches the page whole, without the response stream's pass over every chunk on the
  // page's thread: for megabytes that took several times as long.
  const body = large ? await (await res.blob()).text() : await res.text();
  return answerFrom<T>({ status: res.status, type: res.headers.get("Content-Type") ?? "", body }, ids, text);
}

/** An answer taken in whole: its status, content type and text. */
export type TakenAnswer = { status: number; type: string; body: string };

/** answerOf of an answer already taken in. */
export function answerFrom<T = any>(a: TakenAnswer, ids?: IdKeys, text = false): T {
  if (text && a.status === 200 && /^text\/plain(;|$)/i.test(a.type)) return a.body as T;
  let value: unknown = a.body;
  try { value = a.body === "" ? null : ids ? parseWithIds(a.body, ids) : JSON.parse(a.body); } catch { /* plain text answer */ }
  if (a.status === 200) return value as T;
  throw new CommandError(value);
}

export function createCore(transport: Transport): Core {
  const handlers = new Map<string, Set<Handler>>();
  let started = false;
  const emit = (name: string, payload: unknown) => {
    for (const h of [...(handlers.get(name) ?? [])]) {
      try { h(payload); } catch (e) { queueMicrotask(() => { throw e; }); }
    }
  };
  const core: Core = {
    transport,
    async invoke(name, args, options) {
      const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
      const headers: Record<string, string> = {
        ...(options?.text ? TEXT_ANSWER : {}),
        ...(options?.headers ?? {}),
        "Content-Type": raw ? "application/octet-stream" : "application/json",
      };
      const ids = options?.ids;
      const body: BodyInit = raw ? (args as BodyInit)
        : ids ? stringifyWithIds((args ?? {}) as Record<string, unknown>, ids) : JSON.stringify(args ?? {});
      return answerOf(await transport.call(name, body, headers), ids, options?.large, options?.text);
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => { handlers.get(event)?.delete(handler); };
    },
    convertFileSrc(path) {
      if (!transport.assetBase) return null;
      return transport.assetBase + encodeURIComponent(path);
    },
    ready() {
      if (started) return;
      started = true;
      transport.start(emit);
    },
  };
  return core;
}

let shared: Core | null = null;

/** The page-wide core, made on first use from the page's own location. */
export function core(): Core {
  if (!shared) {
    shared = createCore(pickTransport({
      location: window.location,
      storage: window.sessionStorage,
      fetch: window.fetch.bind(window),
      target: window as unknown as Record<string, unknown>,
      setCookie: (c) => { document.cookie = c; },
    }));
    shared.ready();
  }
  return shared;
}

/** A call that the entry document sent before the page's code ran (early.js, inline), its answer
 *  taken in there as it came; given once, then null. */
export function earlyCall<T = any>(name: string, target: Record<string, unknown> = globalThis as any, text = false): Promise<T> | null {
  const all = target.__vornEarly as Record<string, Promise<TakenAnswer> | undefined> | undefined;
  const sent = all?.[name];
  if (!sent) return null;
  delete all[name];
  return sent.then((a) => answerFrom<T>(a, undefined, text));
}
export const earlyRead = (target?: Record<string, unknown>) => earlyCall<string | null>("read_tracker_json", target, true);

/** An early call's answer for a look of its own, leaving the call to be taken as before; null when
 *  none was sent or it was taken. */
export function peekEarly<T = any>(name: string, target: Record<string, unknown> = globalThis as any): Promise<T> | null {
  const sent = (target.__vornEarly as Record<string, Promise<TakenAnswer> | undefined> | undefined)?.[name];
  return sent ? sent.then((a) => answerFrom<T>(a)) : null;
}

/** The early read of tracker.json with its parsed value (`raw` absent: the text is no JSON). */
export type ParsedRead = { text: string | null; raw?: unknown };
let parsedAhead: Promise<ParsedRead> | null = null;
/** The first screen takes the early read before the page's code runs and parses it; the store
 *  takes it from here, so the text is parsed once. */
export function keepParsedRead(read: Promise<ParsedRead>) { parsedAhead = read; }
export function takeParsedRead(): Promise<ParsedRead> | null {
  const read = parsedAhead;
  parsedAhead = null;
  return read;
}

export const invoke = <T = any>(name: string, args?: unknown, options?: CallOptions) =>
  core().invoke<T>(name, args, options);
export const listen = (event: string, handler: Handler) => core().listen(event, handler);
