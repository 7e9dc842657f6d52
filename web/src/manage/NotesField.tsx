// The task's notes: a long text typed with no wait per key. The field keeps what is typed itself
// (the page does not write the text back into the field on every key: with a text in the hundreds
// of thousands of characters that costs the browser more than the typing) and hands it on; the
// editor around it is not drawn again for every key, and the field does not measure its whole
// text to size itself.
import { memo, useEffect, useRef, useState } from "react";
import { Textarea } from "@mantine/core";
import { t } from "../lib/i18n";

const MIN_ROWS = 3;
const MAX_ROWS = 12;

/** Rows for a text: one per line, within bounds; counted from the line breaks only. */
export function rowsFor(text: string): number {
  let lines = 1;
  for (let i = text.indexOf("\n"); i >= 0 && lines < MAX_ROWS; i = text.indexOf("\n", i + 1)) lines++;
  return Math.min(MAX_ROWS, Math.max(MIN_ROWS, lines));
}

export const NotesField = memo(function NotesField({ value, disabled, onChange }: {
  value: string; disabled?: boolean; onChange: (text: string) => void;
}) {
  const field = useRef<HTMLTextAreaElement>(null);
  const [rows, setRows] = useState(() => rowsFor(value));
  // Another opening (or an undo while open) brings its own text.
  useEffect(() => {
    if (field.current && field.current.value !== value) field.current.value = value;
    setRows(rowsFor(value));
  }, [value]);
  return (
    <Textarea ref={field} label={t("manage.task.notes")} defaultValue={value} rows={rows} disabled={disabled} name="task-notes"
      styles={{ input: { resize: "vertical" } }}
      onChange={(e) => { const v = e.currentTarget.value; setRows(rowsFor(v)); onChange(v); }} />
  );
});
