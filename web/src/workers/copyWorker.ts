import { answerCopy, type FetchLike } from "./copy";

self.onmessage = async (ev: MessageEvent) => {
  const answer = await answerCopy(ev.data, fetch as unknown as FetchLike);
  (self as unknown as Worker).postMessage(answer, answer.ok ? [answer.buf] : []);
};
