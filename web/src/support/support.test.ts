import { afterEach, describe, expect, it } from "vitest";
import { ru } from "../dict/support.ru";
import { en } from "../dict/support.en";
import { setLang } from "../lib/i18n";
import {
  addImages, errorText, groupTickets, IMAGE_LIMITS, needsKey, retryKey, retryKeyFor, sniffImage, toBase64, type Image, type InboxItem, type Outgoing,
} from "./support";

const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const JPEG = [0xff, 0xd8, 0xff, 0xe0];
const WEBP = [0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50];
const GIF = [0x47, 0x49, 0x46, 0x38, 0x39, 0x61];

/** Bytes of `size` that begin with the given signature. */
function file(sig: number[], size = 64, name = "a") {
  const bytes = new Uint8Array(Math.max(size, sig.length));
  bytes.set(sig);
  return { name, bytes };
}

function item(over: Partial<InboxItem>): InboxItem {
  return { ticket_id: "1", author: "user", text: "", at: "", status: "open", id: null, deleted: false,
    reactions: { user: null, support: null }, attachments: [], ...over };
}

afterEach(() => setLang("ru", null));

describe("support texts", () => {
  it("both languages carry the same keys, none empty", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(ru).sort());
    for (const [k, v] of [...Object.entries(ru), ...Object.entries(en)]) expect(v.trim(), k).not.toBe("");
  });

  it.each([
    ["support:no_key", ru["support.err.support.no_key"]],
    ["support:att_big", ru["support.err.support.att_big"]],
    ["support:file_not_image", ru["support.err.support.file_not_image"]],
    ["net:timeout", ru["support.err.net.timeout"]],
    ["net:cooldown:42", "Сервер недавно не отвечал; следующая попытка возможна через 42 с."],
    ["http:500", "Сервер отказал (код 500). Попробуйте позже."],
    // The server's own words come through whole, markup and colons included.
    ["support:said:<b>нет</b>: позже", "Сервер ответил: <b>нет</b>: позже"],
    // A text the page has no words for is shown as the back end gave it.
    ["Нет папки данных приложения", "Нет папки данных приложения"],
    ["support:something_new", "support:something_new"],
  ])("the code %s reads as its Russian text", (code, want) => {
    expect(errorText(new Error(code))).toBe(want);
  });

  it("offers the account settings only where the key is what is missing", () => {
    expect(["support:no_key", "support:unknown_key"].map((c) => needsKey(new Error(c)))).toEqual([true, true]);
    expect(["support:closed", "net:dns", "Нет ключа"].map(needsKey)).toEqual([false, false, false]);
  });

  it("follows the chosen language", () => {
    setLang("en", null);
    expect(errorText("support:closed")).toBe(en["support.err.support.closed"]);
  });
});

describe("tickets from the inbox", () => {
  it("groups messages by ticket in the server's order, the newest ticket first", () => {
    const items = [item({ ticket_id: "1", id: "1", text: "a" }), item({ ticket_id: "2", id: "2", text: "b" }),
      item({ ticket_id: "1", id: "3", author: "support", text: "c" })];
    const tickets = groupTickets(items);
    expect(tickets.map((t) => t.id)).toEqual(["2", "1"]);
    expect(tickets[1].messages.map((m) => m.text)).toEqual(["a", "c"]);
  });

  it("keeps apart tickets whose ids differ only beyond what a JSON number holds", () => {
    const items = [item({ ticket_id: "9007199254740992", text: "a" }), item({ ticket_id: "9007199254740993", text: "b" })];
    expect(groupTickets(items).map((t) => [t.id, t.messages.map((m) => m.text)]))
      .toEqual([["9007199254740993", ["b"]], ["9007199254740992", ["a"]]]);
  });

  it.each([
    ["a message marked closed", [item({ status: "Closed " })], new Set<string>(), true],
    ["a close done here before the server lists it", [item({})], new Set(["1"]), true],
    ["open messages only", [item({}), item({ status: "" })], new Set<string>(), false],
  ])("is closed with %s", (_what, items, here, closed) => {
    expect(groupTickets(items, here)[0].closed).toBe(closed);
  });
});

describe("images of a request", () => {
  it.each([
    [PNG, "image/png"], [JPEG, "image/jpeg"], [WEBP, "image/webp"], [GIF, null], [[0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, 0x41, 0x56, 0x49, 0x20], null], [[], null],
  ])("the leading bytes %j show %s", (sig, mime) => {
    expect(sniffImage(file(sig as number[], 16).bytes)).toBe(mime);
  });

  it("takes the type from the bytes, not from the name", () => {
    expect(addImages([], [file(PNG, 64, "shot.jpg")]).images[0].mime).toBe("image/png");
  });

  it.each([
    ["a file that is no image", [], [file(GIF)], "page:not_image", 0],
    ["an eleventh image", Array.from({ length: 10 }, () => file(PNG)), [file(PNG)], "support:att_many", 10],
    ["one image above 8 MiB", [], [file(PNG, IMAGE_LIMITS.one + 1)], "support:att_big", 0],
    ["images above 20 MiB together", [file(PNG, 7 << 20), file(JPEG, 7 << 20)], [file(PNG, 7 << 20)], "support:att_big", 2],
  ])("refuses %s and keeps what was there", (_what, have, add, error, kept) => {
    const first = addImages([], have);
    expect(first.error).toBeNull();
    const r = addImages(first.images, add);
    expect(r.error).toBe(error);
    expect(r.images.length).toBe(kept);
  });

  it("takes an image of exactly 8 MiB and images of exactly 20 MiB together", () => {
    const r = addImages([], [file(PNG, IMAGE_LIMITS.one), file(JPEG, IMAGE_LIMITS.one), file(WEBP, IMAGE_LIMITS.all - 2 * IMAGE_LIMITS.one)]);
    expect(r.error).toBeNull();
    expect(r.images.length).toBe(3);
  });

  it("encodes bytes as standard base64 across the encoder's pieces", () => {
    const bytes = new Uint8Array(0x8000 * 2 + 7).map((_, i) => (i * 131 + 7) & 255);
    expect(Uint8Array.from(atob(toBase64(bytes)), (c) => c.charCodeAt(0))).toEqual(bytes);
    expect([[0x4d, 0x61, 0x6e], [0xfb, 0xff], []].map((b) => toBase64(new Uint8Array(b)))).toEqual(["TWFu", "+/8=", ""]);
  });

  it("makes retry keys the server takes, a new one each time", () => {
    const a = retryKey();
    expect(a).toMatch(/^[-0-9A-Za-z]{1,64}$/);
    expect(retryKey()).not.toBe(a);
  });
});

describe("the retry key of a send", () => {
  const shot: Image = { name: "a.png", mime: "image/png", bytes: new Uint8Array(PNG) };
  const first: Outgoing = { text: "Экспорт стоит", images: [shot], diag: false, kind: "bugreport", email: "me@example.test" };
  const keys = () => { let n = 0; return () => "k" + ++n; };

  it("stays while nothing sent changes, so a send whose answer was lost is taken once", () => {
    const make = keys();
    const a = retryKeyFor(null, first, make);
    expect(retryKeyFor(a, { ...first, images: [...first.images] }, make).key).toBe(a.key);
  });

  it.each<[string, Partial<Outgoing>]>([
    ["the text", { text: "Экспорт стоит на 50%" }],
    ["an image added", { images: [shot, { ...shot }] }],
    ["an image removed", { images: [] }],
    ["the diagnostics", { diag: true }],
    ["the kind", { kind: "support" }],
    ["the e-mail", { email: "other@example.test" }],
  ])("is new once %s changes", (_, change) => {
    const make = keys();
    const a = retryKeyFor(null, first, make);
    expect(retryKeyFor(a, { ...first, ...change }, make).key).not.toBe(a.key);
  });
});
