// A screen's module that is fetched ahead of its first draw. Once the module is there, the screen
// is drawn from it directly: a lazy component always suspends on its first draw, and React holds
// back every boundary's content for 300 ms after any fallback was shown, so the first view would
// wait for a timer although its code had long arrived.
import { createElement, lazy, type ComponentType } from "react";

export interface Preloaded<P> {
  /** Starts fetching the module (once); the promise never rejects, a failure is left to the draw. */
  start(): Promise<void>;
  /** Draws the screen: directly once the module is there, else through a lazy component. */
  Component: ComponentType<P>;
  /** Whether the module is there. */
  ready(): boolean;
}

export function preloaded<P extends object>(load: () => Promise<ComponentType<P>>): Preloaded<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const fetchOnce = () => {
    // A failed fetch is tried again at the next request, as a lazy component would not.
    loading ??= load().then((c) => (loaded = c), (e) => { loading = null; throw e; });
    return loading;
  };
  const Lazy = lazy(() => fetchOnce().then((c) => ({ default: c })));
  const Component = (props: P) => createElement((loaded ?? Lazy) as ComponentType<P>, props);
  return {
    start: () => fetchOnce().then(() => {}, () => {}),
    Component,
    ready: () => loaded !== null,
  };
}
