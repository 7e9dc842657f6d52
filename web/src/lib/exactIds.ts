// Ids the back end sends as 64-bit integers. A JSON number keeps only 53 bits, so the page reads
// the integers under the id keys as their decimal text and writes such texts back as bare integers.

/** Calls whose ids are kept as text: the named keys, in answers and in arguments. */
export type IdKeys = ReadonlySet<string>;

// A whole string (so nothing inside one is touched) and, when it is a member name, an integer value.
const TOKEN = /("(?:[^"\\]|\\.)*")(?:(\s*:\s*)(-?(?:0|[1-9]\d*))(?![.eE\d]))?/g;

/** JSON.parse of text, with every integer whose member name is one of keys as its decimal text. */
export function parseWithIds(text: string, keys: IdKeys): unknown {
  return JSON.parse(text.replace(TOKEN, (all, name: string, colon?: string, digits?: string) =>
    digits !== undefined && keys.has(JSON.parse(name)) ? `${name}${colon}"${digits}"` : all));
}

const INTEGER = /^-?(0|[1-9]\d*)$/;

/** JSON.stringify of a call's arguments, the members named in keys that hold integer text written as integers. */
export function stringifyWithIds(args: Record<string, unknown>, keys: IdKeys): string {
  const members: string[] = [];
  for (const [name, value] of Object.entries(args)) {
    if (value === undefined) continue;
    const raw = keys.has(name) && typeof value === "string" && INTEGER.test(value) ? value : JSON.stringify(value);
    members.push(`${JSON.stringify(name)}:${raw}`);
  }
  return `{${members.join(",")}}`;
}
