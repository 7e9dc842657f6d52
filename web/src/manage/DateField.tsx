// A date field that follows the interface language (дд.мм.гггг in Russian), whatever language the
// web view itself speaks; the browser's own date input would show its own order.
import { useEffect, useRef, useState } from "react";
import { ActionIcon, TextInput } from "@mantine/core";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { dateOrderOf, dayShown, dayTyped } from "./dates";
import "./fields.css";

export function DateField({ label, value, onChange, disabled, min, name }: {
  label?: string; value: string; onChange: (day: string) => void; disabled?: boolean; min?: string; name?: string;
}) {
  const lang = useLang();
  const order = dateOrderOf(lang);
  const [text, setText] = useState(() => dayShown(value, order));
  const picker = useRef<HTMLInputElement>(null);
  // The field shows the stored day again whenever it or the language changes from outside.
  useEffect(() => {
    setText((cur) => (dayTyped(cur, order) === value ? cur : dayShown(value, order)));
  }, [value, order]);
  const read = dayTyped(text, order);
  const type = (next: string) => {
    setText(next);
    const day = dayTyped(next, order);
    if (day !== null && day !== value) onChange(day);
  };
  const pick = () => {
    const el = picker.current as (HTMLInputElement & { showPicker?: () => void }) | null;
    try { el?.showPicker?.(); } catch { /* the field still takes the typed date */ }
  };
  return (
    <TextInput label={label} value={text} disabled={disabled} name={name} data-date-field={value || ""}
      placeholder={t("dates.placeholder")} inputMode="numeric" autoComplete="off"
      error={read === null ? t("dates.bad", t("dates.placeholder")) : undefined}
      onChange={(e) => type(e.currentTarget.value)}
      onBlur={() => { if (read !== null) setText(dayShown(read, order)); }}
      rightSection={
        <>
          <ActionIcon size="sm" variant="subtle" color="gray" disabled={disabled} aria-label={t("dates.pick")} tabIndex={-1} onClick={pick}>▦</ActionIcon>
          <input ref={picker} type="date" tabIndex={-1} aria-hidden="true" className="date-picker-input" value={value} min={min}
            onChange={(e) => { const v = e.currentTarget.value; setText(dayShown(v, order)); onChange(v); }} />
        </>
      } />
  );
}
