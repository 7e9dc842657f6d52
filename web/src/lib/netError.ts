// The short failure codes of the maker's-server requests in words; any other text is the back
// end's own and is shown unchanged.
import { t } from "./i18n";

const WORDS: Record<string, string> = {
  "net:timeout": "neterr.timeout",
  "net:cert": "neterr.cert",
  "net:dns": "neterr.dns",
  "net:tls": "neterr.tls",
  "net:connect": "neterr.connect",
  "net:other": "neterr.other",
  "net:parse": "neterr.parse",
};

function codeText(code: string): string | null {
  if (WORDS[code]) return t(WORDS[code]);
  let m = /^net:cooldown:(\d+)$/.exec(code);
  if (m) return t("neterr.cooldown", m[1]);
  m = /^http:(\d{3})$/.exec(code);
  return m ? t("neterr.http", m[1]) : null;
}

/** A bare code in words; a code after the back end's own words ("обновление не скачано: net:dns") too. */
export function netErrorText(e: unknown): string {
  const text = String((e as Error)?.message ?? e);
  const whole = codeText(text);
  if (whole !== null) return whole;
  const m = /^(.*: )(\S+)$/s.exec(text);
  const tail = m ? codeText(m[2]) : null;
  return m && tail !== null ? m[1] + tail : text;
}
