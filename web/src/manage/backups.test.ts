import { describe, expect, it } from "vitest";
import { orderBackups, parseSnapshot } from "./backups";

describe("snapshots", () => {
  it.each([
    [null, "empty"], ["", "empty"], ["  \n", "empty"], ["{", "corrupt"], ["[1,2]", "corrupt"], ["42", "corrupt"], ["null", "corrupt"],
    ['{"schemaVersion":20,"tasks":[]}', "newer"],
  ])("refuses %j as %s", (text, why) => expect(parseSnapshot(text)).toEqual({ ok: false, why }));

  it("reads a document and counts its tasks", () => {
    const r = parseSnapshot('\ufeff{"schemaVersion":19,"tasks":[{"id":"a"},{"id":"b"}]}');
    expect(r).toMatchObject({ ok: true, tasks: 2 });
    expect(parseSnapshot('{"tasks":{}}')).toMatchObject({ ok: true, tasks: 0, doc: { schemaVersion: 19 } });
  });

  it("lists daily snapshots newest first, then the other copies", () => {
    const list = [
      { filename: "2025-03-01.json", date: "2025-03-01" },
      { filename: "conflict-2025-03-04T10-00-00.json", date: "conflict-2025-03-04T10-00-00" },
      { filename: "2025-03-03.json", date: "2025-03-03" },
    ];
    expect(orderBackups(list).map((b) => b.filename)).toEqual(["2025-03-03.json", "2025-03-01.json", "conflict-2025-03-04T10-00-00.json"]);
  });
});
