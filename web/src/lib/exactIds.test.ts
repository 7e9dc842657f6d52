import { describe, expect, it } from "vitest";
import { parseWithIds, stringifyWithIds } from "./exactIds";

const KEYS = new Set(["id", "ticket_id", "ticketId"]);

describe("ids read as text", () => {
  it.each([
    ["an id past 2^53", '{"id":9007199254740993}', { id: "9007199254740993" }],
    ["the largest 64-bit id and the smallest", '{"id":9223372036854775807,"ticket_id":-9223372036854775808}',
      { id: "9223372036854775807", ticket_id: "-9223372036854775808" }],
    ["a small id, white space around the colon", '{"id" :\n 7}', { id: "7" }],
    ["ids deep in arrays and objects", '{"items":[{"ticket_id":18446744073709551615,"n":18446744073709551615}]}',
      { items: [{ ticket_id: "18446744073709551615", n: 18446744073709551615 }] }],
    ["other keys keep their numbers", '{"size":9007199254740993,"idx":3}', { size: 9007199254740993, idx: 3 }],
    ["a fraction or an exponent stays a number", '{"id":1.5,"ticket_id":2e3}', { id: 1.5, ticket_id: 2000 }],
    ["null and text ids stay", '{"id":null,"ticket_id":"f-1"}', { id: null, ticket_id: "f-1" }],
    ["an id-like text inside a string is left alone", '{"text":"\\"id\\":9007199254740993","id":1}',
      { text: '"id":9007199254740993', id: "1" }],
    ["a string ending in an escaped backslash before the key", '{"a":"x\\\\","id":12}', { a: "x\\", id: "12" }],
    ["an escaped key name still names the key", '{"\\u0069d":9007199254740993}', { id: "9007199254740993" }],
    ["a whole answer that is one number", "9007199254740993", 9007199254740993],
  ])("%s", (_what, text, want) => {
    expect(parseWithIds(text, KEYS)).toEqual(want);
  });

  it("refuses what JSON.parse refuses", () => {
    expect(() => parseWithIds('{"id":01}', KEYS)).toThrow();
    expect(() => parseWithIds('{"id":1', KEYS)).toThrow();
  });
});

describe("ids written as integers", () => {
  it.each([
    ["an id text becomes the same digits", { ticketId: "9007199254740993", text: "a" }, '{"ticketId":9007199254740993,"text":"a"}'],
    ["a negative id", { ticketId: "-42" }, '{"ticketId":-42}'],
    ["a text that is no integer stays text", { ticketId: "12a" }, '{"ticketId":"12a"}'],
    ["leading zeros are no integer", { ticketId: "007" }, '{"ticketId":"007"}'],
    ["other keys with digits stay text", { text: "9007199254740993" }, '{"text":"9007199254740993"}'],
    ["a number id stays that number", { ticketId: 5 }, '{"ticketId":5}'],
    ["undefined members are left out, null kept", { ticketId: "1", emoji: null, diag: undefined }, '{"ticketId":1,"emoji":null}'],
    ["nested values as JSON.stringify writes them", { ticketId: "3", attachments: [{ mime: "image/png" }] },
      '{"ticketId":3,"attachments":[{"mime":"image/png"}]}'],
  ])("%s", (_what, args, want) => {
    expect(stringifyWithIds(args as Record<string, unknown>, KEYS)).toBe(want);
  });

  it("reads back to the ids it was given", () => {
    const id = "9223372036854775807";
    expect(parseWithIds(stringifyWithIds({ ticketId: id }, KEYS), KEYS)).toEqual({ ticketId: id });
  });
});
