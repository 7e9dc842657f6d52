// Pictures of the AI service's answers: base64 to a data URL, and its size from the PNG header.
type Obj = Record<string, any>;

const PNG_HEAD = "data:image/png;base64,";

export const toDataUrl = (b64: string) => (b64.startsWith("data:") ? b64 : PNG_HEAD + b64);

function headBytes(dataUrl: string, n: number): Uint8Array {
  const comma = dataUrl.indexOf(",");
  const body = comma < 0 ? dataUrl : dataUrl.slice(comma + 1);
  // Enough base64 for the first n bytes; a broken text reads as no header.
  const take = body.slice(0, Math.ceil(n / 3) * 4).replace(/[^A-Za-z0-9+/]/g, "");
  try {
    const bin = atob(take.slice(0, take.length - (take.length % 4)));
    return Uint8Array.from(bin, (c) => c.charCodeAt(0));
  } catch { return new Uint8Array(0); }
}

/** Width and height from the PNG header (byte 137 and "PNG", then big-endian at 16 and 20); 0 × 0 otherwise. */
export function pngSize(dataUrl: string): { width: number; height: number } {
  const b = headBytes(dataUrl, 24);
  if (b.length < 24 || b[0] !== 137 || b[1] !== 0x50 || b[2] !== 0x4e || b[3] !== 0x47) return { width: 0, height: 0 };
  const be = (i: number) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3];
  return { width: be(16), height: be(20) };
}

export interface GenImage { url: string; width: number; height: number }

/** The images of an `agg_generate` answer's `result`. */
export function serviceImages(result: unknown): GenImage[] {
  const data = Array.isArray((result as Obj)?.data) ? (result as Obj).data : [];
  return data.filter((d: Obj) => d && typeof d.b64_json === "string" && d.b64_json).map((d: Obj) => {
    const url = toDataUrl(d.b64_json);
    return { url, ...pngSize(url) };
  });
}
