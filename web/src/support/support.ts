// The support conversation's rules on the page: tickets from the flat inbox, the images a request
// may carry, the retry key of a draft, and the texts shown for the back end's error codes.
import { t } from "../lib/i18n";

export type Kind = "support" | "bugreport" | "suggestion";
export const KINDS: readonly Kind[] = ["support", "bugreport", "suggestion"];

export const REACTIONS = ["👍", "👎", "❤️", "🔥", "😂", "😮", "😢", "🙏", "👌", "🎉", "🤝", "👀"] as const;

export type InboxFile = { id: string; name: string; size: number; mime: string; inline_safe: boolean };
// Ticket and message ids are 64-bit integers, kept as their decimal text (lib/exactIds.ts).
export type InboxItem = {
  ticket_id: string; author: string; text: string; at: string; status: string; id: string | null; deleted: boolean;
  reactions: { user: string | null; support: string | null }; attachments: InboxFile[];
};
export type Ticket = { id: string; messages: InboxItem[]; closed: boolean };

/** The messages grouped by ticket, in the order each ticket first appears; the newest ticket first. */
export function groupTickets(items: readonly InboxItem[], closedHere: ReadonlySet<string> = new Set()): Ticket[] {
  const byId = new Map<string, Ticket>();
  for (const m of items) {
    let ticket = byId.get(m.ticket_id);
    if (!ticket) {
      ticket = { id: m.ticket_id, messages: [], closed: closedHere.has(m.ticket_id) };
      byId.set(m.ticket_id, ticket);
    }
    ticket.messages.push(m);
    if (m.status.trim().toLowerCase() === "closed") ticket.closed = true;
  }
  return [...byId.values()].reverse();
}

/** The user's own messages are the ones the user may delete. */
export const isOwn = (m: InboxItem) => m.author === "user";

export const IMAGE_LIMITS = { count: 10, one: 8 * 1024 * 1024, all: 20 * 1024 * 1024 } as const;
export type Image = { name: string; mime: "image/png" | "image/jpeg" | "image/webp"; bytes: Uint8Array };

/** The image type the leading bytes show, among the three a request may carry. */
export function sniffImage(b: Uint8Array): Image["mime"] | null {
  const at = (i: number, ...v: number[]) => v.every((x, k) => b[i + k] === x);
  if (at(0, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return "image/png";
  if (at(0, 0xff, 0xd8, 0xff)) return "image/jpeg";
  if (at(0, 0x52, 0x49, 0x46, 0x46) && at(8, 0x57, 0x45, 0x42, 0x50)) return "image/webp";
  return null;
}

/** Adds files to a draft's images: the error key of the first file refused, the others kept. */
export function addImages(have: readonly Image[], files: readonly { name: string; bytes: Uint8Array }[]): { images: Image[]; error: string | null } {
  const images = [...have];
  for (const f of files) {
    const mime = sniffImage(f.bytes);
    if (!mime) return { images, error: "page:not_image" };
    if (images.length >= IMAGE_LIMITS.count) return { images, error: "support:att_many" };
    if (f.bytes.length > IMAGE_LIMITS.one) return { images, error: "support:att_big" };
    const sum = images.reduce((n, i) => n + i.bytes.length, 0);
    if (sum + f.bytes.length > IMAGE_LIMITS.all) return { images, error: "support:att_big" };
    images.push({ name: f.name, mime, bytes: f.bytes });
  }
  return { images, error: null };
}

export function toBase64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export const attachmentsOf = (images: readonly Image[]) => images.map((i) => ({ mime: i.mime, data: toBase64(i.bytes) }));

/** A draft's retry key: the same for every attempt at sending it, so the server takes it once. */
export function retryKey(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  return "s-" + [...random(16)].map((x) => x.toString(16).padStart(2, "0")).join("");
}

/** All a send says: the draft and, for a new request, its kind and e-mail. */
export type Outgoing = { text: string; images: readonly Image[]; diag: boolean; kind?: Kind; email?: string };
export type SentKey = { key: string; sent: Outgoing };

/** The retry key for a send: the last send's key while every part of it is the same (a lost
 *  answer is then taken once), a new one as soon as any part differs (a request of its own). */
export function retryKeyFor(last: SentKey | null, next: Outgoing, make: () => string = retryKey): SentKey {
  const same = last !== null && last.sent.text === next.text && last.sent.diag === next.diag &&
    last.sent.kind === next.kind && last.sent.email === next.email &&
    last.sent.images.length === next.images.length && last.sent.images.every((im, i) => im === next.images[i]);
  return same ? last : { key: make(), sent: next };
}

/** The key under which abort_job stops the save of one attachment. */
export function saveCancelKey(id: string): string {
  return "support-file:" + id;
}

/** A save that ended because the user stopped it: nothing to report as an error. */
export function isCancelled(e: unknown): boolean {
  return String((e as Error)?.message ?? e) === "support:cancelled";
}

/** Whether a failure comes from the account key: none kept, or one the server does not know. */
export function needsKey(e: unknown): boolean {
  const code = String((e as Error)?.message ?? e);
  return code === "support:no_key" || code === "support:unknown_key";
}

/** The text shown for an error the back end gave: a known code in the page's words, the rest as it came. */
export function errorText(e: unknown): string {
  const code = String((e as Error)?.message ?? e);
  if (code.startsWith("support:said:")) return t("support.err.said", code.slice("support:said:".length));
  if (code.startsWith("net:cooldown:")) return t("support.err.cooldown", code.slice("net:cooldown:".length));
  if (/^http:\d+$/.test(code)) return t("support.err.http", code.slice(5));
  const key = "support.err." + code.replace(":", ".");
  const text = t(key);
  return text === key ? code : text;
}

export function formatSize(n: number): string {
  if (n < 1024) return t("support.size.b", n);
  if (n < 1024 * 1024) return t("support.size.kb", (n / 1024).toFixed(1));
  return t("support.size.mb", (n / (1024 * 1024)).toFixed(1));
}
