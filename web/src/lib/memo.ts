// Memos of worked-out values whose keys can grow with the document (ids, days): each starts over
// once it holds this many, so a long session keeps a few thousand entries at most.
export const MEMO_MAX = 4096;

/** Keeps `value` under `key` in `memo`, emptying the memo first when it is full; gives the value back. */
export function remember<K, V>(memo: Map<K, V>, key: K, value: V, max = MEMO_MAX): V {
  if (memo.size >= max) memo.clear();
  memo.set(key, value);
  return value;
}
