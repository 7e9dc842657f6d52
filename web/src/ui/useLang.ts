import { useEffect, useState } from "react";
import { getLang } from "../lib/i18n";

/** Redraws the caller on every language change. */
export function useLang() {
  const [lang, setState] = useState(getLang());
  useEffect(() => {
    const on = () => setState(getLang());
    window.addEventListener("vorn-lang", on);
    return () => window.removeEventListener("vorn-lang", on);
  }, []);
  return lang;
}
