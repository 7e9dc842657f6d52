// Job identifiers the page makes itself, so it can subscribe to progress before it calls.
const b36 = (n: number) => n.toString(36);

export function uniqueId(random: () => number = Math.random, now: () => number = Date.now): string {
  let s = "";
  for (let i = 0; i < 7; i++) s += b36(Math.floor(random() * 36));
  return s + b36(now()).slice(-3);
}

let copyCounter = 0;
export const copyJobId = (now: number = Date.now()) => "cp" + b36(now) + b36(copyCounter++);
export const voiceJobId = () => "voice:" + uniqueId();
export const wakeJobId = (unitId: string, now: number = Date.now()) => "wake:" + unitId + ":" + b36(now);
