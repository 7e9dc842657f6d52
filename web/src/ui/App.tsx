import { Component, Suspense, lazy, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Alert, Button, Group, Loader, Notification, Progress, Stack, Text, Title } from "@mantine/core";
import { t, getLang, setLang, type Lang } from "../lib/i18n";
import { actionLog, cmd, onEvent, plugin } from "../lib/commands";
import { createExit, generations } from "../lib/exit";
import { activeArea, appModeOf, mirrorFolderOf, offeredAreas, onCloseRequested, withActiveArea, withAppMode, type AreaId } from "../lib/appMode";
import { SETTINGS_OPEN_EVENT } from "../lib/settingsRequest";
import { createEngineReporter } from "../lib/engine";
import { findUpdate, type Offer } from "../lib/update";
import { UpdateNotice } from "../updates/UpdateNotice";
import { planOf } from "../terms/terms";
import { startTermsCheck, useLegalView } from "../terms/state";
import { handleDrop, openProjectFile, PROJECT_EXTS } from "../lib/drop";
import { mainWindow } from "../lib/window";
import { afterFirstScreen, store, useStore } from "../tracker/store";
import { useLang } from "./useLang";
import { requestQuickAdd } from "../lib/quickAdd";
import { Dialog } from "./Dialog";
import { dropEarlyLock } from "./earlyLock";
// Static: a lazy component is shown at the earliest 300 ms after its placeholder, and the guard
// stands before the first load.
import { DocumentGuard } from "./DocumentGuard";
import { AREA_REQUEST_EVENT, BUILT_AREAS, CanvasWorkspace, NotBuilt, ThreeWorkspace } from "./NotBuilt";
import { useHotkeys } from "../manage/shortcuts";
import { ButtonRow, PlainButton, TextButton } from "../manage/plain";
import { useRightDrag } from "../lib/useRightDrag";
import { core, earlyCall } from "../lib/core";
import { AppMenu } from "./AppMenu";
import { useSettingsEffects } from "../settings/effects";
import { onShowProjects, openAndShow } from "../projects/show";
import { setProjectOpener } from "../lib/drop";
import { UnitDialogs } from "../projects/UnitDialogs";
import { needsWizard } from "../settings/settings";
import { preloaded } from "../lib/preload";

/** The page's own version: the program's, fixed at build time. */
export const PAGE_VERSION: string = __APP_VERSION__;

// The shell reports the main window's close request under this event; the page takes it over.
export const CLOSE_REQUESTED_EVENT = "window-close-requested";

// The first screen is the title bar and the storage gate; what follows it loads meanwhile.
const FirstRun = lazy(() => import("./FirstRun").then((m) => ({ default: m.FirstRun })));
// Only a real window has the window controls; their tooltips are not needed anywhere else at start.
const WindowModes = lazy(() => import("./WindowModes").then((m) => ({ default: m.WindowModes })));
const SettingsScreen = lazy(() => import("../settings/SettingsScreen").then((m) => ({ default: m.SettingsScreen })));
const AssistantPanel = lazy(() => import("../assistant/AssistantPanel").then((m) => ({ default: m.AssistantPanel })));
const SupportScreen = lazy(() => import("../support/SupportScreen").then((m) => ({ default: m.SupportScreen })));
const TermsScreen = lazy(() => import("../terms/TermsScreen").then((m) => ({ default: m.TermsScreen })));
const ProjectsScreen = lazy(() => import("../projects/ProjectsScreen").then((m) => ({ default: m.ProjectsScreen })));
// The Edit area's module loads when the area first opens.
const EditWorkspace = lazy(() => import("../edit/EditWorkspace").then((m) => ({ default: m.EditWorkspace })));
const FirstRunWizard = lazy(() => import("../settings/Wizard").then((m) => ({ default: m.FirstRunWizard })));
// The area a document opens in most often; fetched at start, beside the read of tracker.json.
export const manageArea = preloaded(() => import("../manage/ManageArea").then((m) => m.ManageArea));
const ManageArea = manageArea.Component;

function Logo() {
  return (
    <svg className="logo" viewBox="0 0 512 512" aria-hidden="true">
      <rect width="512" height="512" rx="112" fill="#141416" />
      <rect x="140" y="120" width="56" height="272" rx="22" fill="#F2A531" />
      <rect x="236" y="136" width="176" height="48" rx="22" fill="#ECECF0" />
      <rect x="236" y="232" width="136" height="48" rx="22" fill="#ECECF0" />
      <rect x="236" y="328" width="88" height="48" rx="22" fill="#92929A" />
    </svg>
  );
}

const ROW_BRAND = { display: "flex", alignItems: "center", gap: 10, flexWrap: "nowrap" } as const;
const ROW_TOOLS = { display: "flex", alignItems: "center", gap: 8, flexWrap: "nowrap" } as const;
const NAME_STYLE = { fontWeight: 700, fontSize: "var(--mantine-font-size-sm)" } as const;

function TitleBar({ area, areas, onArea, onLang, menu }: { area: AreaId | null; areas: AreaId[]; onArea: (a: AreaId) => void; onLang: (l: Lang) => void; menu: ReactNode }) {
  const lang = useLang();
  const ref = useRef<HTMLElement>(null);
  useRightDrag(ref);
  return (
    <header className="titlebar" ref={ref}>
      {/* The title bar is the first thing drawn: plain elements keep the first paint early. */}
      <div className="titlebar-brand" style={ROW_BRAND}>
        <Logo />
        <span className="titlebar-name" style={NAME_STYLE}>{t("app.title")}</span>
      </div>
      {area && (
        <nav className="switcher" aria-label={t("workspace.switcher")}>
          {areas.map((id) => (
            <PlainButton key={id} className="switcher-tab" data-active={id === area || undefined}
                        data-area={id} data-not-built={!BUILT_AREAS.includes(id) || undefined}
                        title={BUILT_AREAS.includes(id) ? undefined : t("manage.notBuilt.mark")} onClick={() => onArea(id)}>
              {t("area." + id)}
              {!BUILT_AREAS.includes(id) && <span className="switcher-mark" aria-label={t("manage.notBuilt.mark")} />}
            </PlainButton>
          ))}
        </nav>
      )}
      <div className="titlebar-tools" style={ROW_TOOLS}>
        {core().transport.kind === "window" && <Suspense fallback={null}><WindowModes /></Suspense>}
        {/* Plain buttons: a segmented control measures the layout before the first paint. */}
        <ButtonRow aria-label={t("titlebar.lang")}>
          {(["ru", "en"] as const).map((l) => (
            <TextButton key={l} size="compact-xs" look={l === lang ? "filled" : "default"} data-lang-choice={l}
                        aria-pressed={l === lang} onClick={() => onLang(l)}>{l.toUpperCase()}</TextButton>
          ))}
        </ButtonRow>
        {menu}
      </div>
    </header>
  );
}

class AreaBoundary extends Component<{ area: AreaId; onBack: () => void; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() { return { failed: true }; }
  componentDidCatch() { actionLog.logError(this.props.area, "error.crash", { area: this.props.area }); }
  componentDidUpdate(prev: { area: AreaId }) { if (prev.area !== this.props.area && this.state.failed) this.setState({ failed: false }); }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="panel-center">
        <Stack align="center" gap="md" className="area-error">
          <Title order={3}>{t("area.error.title", t("area." + this.props.area))}</Title>
          <Button onClick={this.props.onBack}>{t("area.error.back")}</Button>
        </Stack>
      </div>
    );
  }
}

function AreaView({ area }: { area: AreaId }) {
  useLang();
  if (area === "manage") {
    return <Suspense fallback={<Progress className="area-loading" value={100} animated size="xs" aria-label={t("area.loading")} />}><ManageArea /></Suspense>;
  }
  if (area === "edit") {
    return <Suspense fallback={<Progress className="area-loading" value={100} animated size="xs" aria-label={t("area.loading")} />}><EditWorkspace /></Suspense>;
  }
  return area === "canvas" ? <CanvasWorkspace /> : area === "three" ? <ThreeWorkspace /> : <NotBuilt area={area} />;
}

function Workspace({ area, onArea }: { area: AreaId; onArea: (a: AreaId) => void }) {
  return (
    <main className="workspace" data-area={area}>
      <AreaBoundary area={area} onBack={() => onArea("manage")}>
        <AreaView area={area} />
      </AreaBoundary>
    </main>
  );
}

// The storage root asked for at start-up, before the first render; used by the first check only.
let earlyRoot: Promise<string | null> | null = null;
// That answer once it is there: a first render after it starts past the check.
let earlyRootKnown: string | null = null;
export function askStorageRootEarly() {
  earlyRoot = earlyCall<string | null>("get_storage_root") ?? cmd.getStorageRoot();
  earlyRoot.then((root) => { if (earlyRoot && root) earlyRootKnown = root; }, () => {});
}
/** Whether the early question found a storage root (the first render then starts past the check). */
export const storageRootFound = () => earlyRootKnown !== null;
/** Settles once the early question has its answer, whatever it is. */
export function storageRootAnswered(): Promise<void> {
  return earlyRoot ? earlyRoot.then(() => {}, () => {}) : Promise.resolve();
}

type Gate = { state: "checking" } | { state: "none" } | { state: "ready"; root: string } | { state: "failed"; error: string };

function useStorageGate() {
  const [gate, setGate] = useState<Gate>(() => {
    const root = earlyRootKnown;
    if (!root) return { state: "checking" };
    earlyRoot = null;
    earlyRootKnown = null;
    return { state: "ready", root };
  });
  const check = useCallback(async () => {
    // Keeps the same state object while checking, so the first check costs no second render.
    setGate((g) => (g.state === "checking" ? g : { state: "checking" }));
    try {
      const ahead = earlyRoot;
      earlyRoot = null;
      earlyRootKnown = null;
      const root = await (ahead ?? cmd.getStorageRoot());
      // The read started at start-up is of no use without a root: the root chosen later is read afresh.
      if (!root) { store.dropPrefetch(); dropEarlyLock(); }
      setGate(root ? { state: "ready", root } : { state: "none" });
    } catch (e) {
      store.dropPrefetch();
      dropEarlyLock();
      setGate({ state: "failed", error: String((e as Error).message ?? e) });
    }
  }, []);
  // Asked before the browser first paints, so the document's load need not wait for that paint.
  const known = useRef(gate.state === "ready");
  useLayoutEffect(() => { if (!known.current) void check(); }, [check]);
  return { gate, check };
}

function ExitQuestion({ count, onAnswer }: { count: number; onAnswer: (close: boolean) => void }) {
  useLang();
  return (
    <Dialog onClose={() => onAnswer(false)} centered withCloseButton={false}
            title={<Text fw={700}>{t("gen.exit.title", count)}</Text>}>
      <Text size="sm" c="dimmed">{t("gen.exit.text")}</Text>
      <Group justify="flex-end" mt="lg">
        <Button variant="default" onClick={() => onAnswer(false)}>{t("gen.exit.wait")}</Button>
        <Button color="red" onClick={() => onAnswer(true)}>{t("gen.exit.close")}</Button>
      </Group>
    </Dialog>
  );
}

function useExit() {
  const [question, setQuestion] = useState<{ count: number; answer: (close: boolean) => void } | null>(null);
  const [closing, setClosing] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const requestExit = useMemo(() => {
    const run = createExit({
      running: () => generations.count(),
      ask: (count) => new Promise<boolean>((resolve) => setQuestion({ count, answer: resolve })),
      save: async () => {
        setClosing(true);
        try { await store.flush(); } finally { await actionLog.flush(); }
      },
      mirrorFolder: () => mirrorFolderOf(store.get().data?.settings),
      pushMirror: (folder) => cmd.pushMirror(folder),
      quit: () => cmd.quitApp().catch((e) => { setClosing(false); setFailure(String((e as Error).message ?? e)); }),
      // The save failure is shown in the window, which the Manage mode's close may have hidden.
      reveal: async () => {
        await plugin("window", "show");
        await plugin("window", "set_focus");
      },
    });
    // Kept open after a failed save: the closing notice gives way to the store's save failure.
    return async () => {
      const result = await run();
      if (result === "stayed") setClosing(false);
      return result;
    };
  }, [generations]);
  useEffect(() => {
    const offs = [
      onEvent("agg-progress", (p) => generations.onProgress(p)),
      onEvent("tray-exit-requested", () => { void requestExit(); }),
      onEvent(CLOSE_REQUESTED_EVENT, () => {
        void onCloseRequested({
          mode: () => appModeOf(store.get().data?.settings),
          save: () => store.flush(),
          hide: () => mainWindow.hide(),
          exit: () => requestExit(),
        }).catch(() => {});
      }),
    ];
    // Listening to the close request tells the shell that the page takes the close over.
    const takeOver = core().transport.kind === "window";
    // The document element shows once the shell holds the close for the page.
    if (takeOver) {
      void plugin("event", "listen", { event: CLOSE_REQUESTED_EVENT })
        .then(() => { document.documentElement.dataset.closeTakeover = "1"; }, () => {});
    }
    return () => {
      offs.forEach((off) => off());
      if (takeOver) void plugin("event", "unlisten", { event: CLOSE_REQUESTED_EVENT }).catch(() => {});
    };
  }, [generations, requestExit]);
  const answer = (close: boolean) => { question?.answer(close); setQuestion(null); };
  return { question, answer, closing, failure, clearFailure: () => setFailure(null), request: requestExit };
}

/** Looks for an update once the workspace is shown; failures of either command mean no offer. */
function useUpdate(ready: boolean) {
  const [offer, setOffer] = useState<Offer | null>(null);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    if (!ready) return;
    let live = true;
    // The check is no part of the first view: it starts once the document is on screen.
    void afterFirstScreen().then(() => live ? findUpdate({ offer: (c) => cmd.updateOffer(c), check: (c) => cmd.updateCheck(c) }, PAGE_VERSION, "") : null)
      .then((o) => { if (live && o) setOffer(o); });
    return () => { live = false; };
  }, [ready]);
  return { offer: dismissed ? null : offer, dismiss: () => setDismissed(true) };
}

/** Short notices in a corner; each goes away by itself. */
function useNotices() {
  const [notices, setNotices] = useState<{ id: number; text: string }[]>([]);
  const next = useRef(0);
  const notify = useCallback((text: string) => {
    const id = ++next.current;
    setNotices((n) => [...n, { id, text }]);
    setTimeout(() => setNotices((n) => n.filter((x) => x.id !== id)), 8000);
  }, []);
  return { notices, notify, drop: (id: number) => setNotices((n) => n.filter((x) => x.id !== id)) };
}

function pickProjectFile(): Promise<string | null> {
  return plugin("dialog", "open", {
    options: { title: t("drop.pickTitle"), multiple: false, filters: [{ name: t("drop.filter"), extensions: [...PROJECT_EXTS] }] },
  }).then((p) => (typeof p === "string" && p ? p : null));
}

// Only a Windows web view answers the path query; here it is never sent.
const askDropPaths = async (): Promise<string[] | null> => null;

function useDroppedFiles(active: boolean, notify: (text: string) => void) {
  useEffect(() => {
    if (!active) return;
    const onDrop = (e: DragEvent) => {
      const count = e.dataTransfer?.files.length ?? 0;
      if (count === 0) return;
      void handleDrop(count, {
        askPaths: askDropPaths,
        notify: (key) => notify(t(key)),
        pickProjectFile,
        openProject: openProjectFile,
      });
    };
    window.addEventListener("drop", onDrop);
    return () => window.removeEventListener("drop", onDrop);
  }, [active, notify]);
}

const engineReport = createEngineReporter(actionLog);

const BODY_SHOWN = { display: "contents" } as const;
const BODY_HIDDEN = { display: "none" } as const;

const NOTICES_STYLE = { position: "fixed", right: 16, bottom: 16, zIndex: 300, width: "min(380px, calc(100vw - 32px))" } as const;

export function App() {
  useLang();
  const { gate, check } = useStorageGate();
  const data = useStore((s) => s.data);
  const wizard = useStore((s) => needsWizard(s.data) && !s.readOnly && !s.loadError);
  const settings = data?.settings;
  const areas = useMemo(() => offeredAreas(settings), [settings]);
  // Before the document is there the choice lives here; afterwards in `workspaces.active`.
  const [localArea, setLocalArea] = useState<AreaId>("manage");
  const area: AreaId = data ? activeArea(data) : areas.includes(localArea) ? localArea : areas[0];
  const exit = useExit();
  const ready = gate.state === "ready";
  const update = useUpdate(ready);
  const { notices, notify, drop } = useNotices();
  const legal = useLegalView();
  const termsPlan = useMemo(() => planOf(legal), [legal]);
  // Started at start-up already (main.tsx); this only covers an App mounted without it.
  useEffect(() => { startTermsCheck(); }, []);
  useDroppedFiles(ready, notify);
  // The settings screen, open on a section (null: the first one).
  const [settingsOpen, setSettingsOpen] = useState<{ section: string | null } | null>(null);
  const [supportOpen, setSupportOpen] = useState(false);
  const [assistantOpen, setAssistantOpen] = useState(false);
  // Pictures of generation cards that came while the page was away are collected without the panel.
  const hasCards = !!data && (data as any).assistant?.chats?.some?.((c: any) => c?.items?.some?.((i: any) => i?.kind === "card"));
  useEffect(() => {
    if (hasCards) void import("../assistant/session").then((m) => m.startLateCollection());
  }, [hasCards]);
  useSettingsEffects(settings);
  // The projects screen: opened from the menu, by a dropped or picked project file, or on request.
  const [projects, setProjects] = useState<{ unit: string | null } | null>(null);
  useEffect(() => {
    setProjectOpener((path) => openAndShow(path, notify));
    const onArea = () => setProjects(null);
    const offShow = onShowProjects((unit) => setProjects({ unit }));
    window.addEventListener(AREA_REQUEST_EVENT, onArea);
    return () => { offShow(); window.removeEventListener(AREA_REQUEST_EVENT, onArea); };
  }, [notify]);

  useEffect(() => { engineReport(settings); }, [settings]);
  const storedLang = settings?.ui?.lang;
  useEffect(() => { if (storedLang === "ru" || storedLang === "en") setLang(storedLang); }, [storedLang]);
  useEffect(() => { actionLog.setArea(area); }, [area]);

  const switchArea = (a: AreaId) => {
    // The way back to Manage from an area that has nothing to do: in the mode that does not offer
    // Manage, the mode that does comes back with it.
    const s = store.get();
    if (a === "manage" && !areas.includes("manage") && s.data && !s.readOnly && !s.loadError) {
      store.persist(withActiveArea(withAppMode(s.data, "manage"), "manage"));
      setLocalArea("manage");
      actionLog.setArea("manage");
      actionLog.log("app", "ui", "area.switch", { area: "manage" });
      return;
    }
    const to = areas.includes(a) ? a : areas[0];
    setLocalArea(to);
    if (store.get().data) store.quickSave((cur) => withActiveArea(cur, to));
    actionLog.setArea(to);
    actionLog.log("app", "ui", "area.switch", { area: to });
  };
  // The tray's quick add opens in the Manage area, from whichever area is shown.
  const switchRef = useRef(switchArea);
  switchRef.current = switchArea;
  useEffect(() => onEvent("tray-quick-add", () => {
    if (areas.includes("manage")) switchRef.current("manage");
    requestQuickAdd();
  }), [areas]);
  // The quick-add key works from every area, as the tray's item does.
  useHotkeys((action) => {
    if (action !== "quickAdd" || !ready || !store.get().data || store.get().readOnly) return false;
    if (areas.includes("manage")) switchRef.current("manage");
    requestQuickAdd();
    return true;
  });
  useEffect(() => {
    const onRequest = (e: Event) => { const to = (e as CustomEvent).detail; if (typeof to === "string") switchRef.current(to as AreaId); };
    // A screen that needs a setting (support without the account key) gives way to the settings.
    const onSettings = (e: Event) => {
      const section = (e as CustomEvent).detail;
      setSupportOpen(false);
      setSettingsOpen({ section: typeof section === "string" ? section : null });
    };
    window.addEventListener(AREA_REQUEST_EVENT, onRequest);
    window.addEventListener(SETTINGS_OPEN_EVENT, onSettings);
    return () => {
      window.removeEventListener(AREA_REQUEST_EVENT, onRequest);
      window.removeEventListener(SETTINGS_OPEN_EVENT, onSettings);
    };
  }, []);
  // Interface preferences go through the store's setter, which tells every screen of the change.
  const chooseLang = (l: Lang) => {
    setLang(l);
    store.setUiPrefs({ lang: l });
  };
  const skipUpdate = (version: string) => {
    store.setUiPrefs({ updateSkipped: version });
    update.dismiss();
  };

  // No spinner: the check takes a moment, and an animated loader delays the first paint.
  const checking = <div className="panel-center"><Text c="dimmed" size="sm">{t("gate.checking")}</Text></div>;
  let body: ReactNode;
  if (gate.state === "checking") body = checking;
  else if (gate.state === "failed") body = (
    <div className="panel-center">
      <Alert color="red" title={t("gate.failed")} className="gate-alert">
        <Text size="sm">{gate.error}</Text>
        <Button mt="md" size="xs" variant="light" onClick={() => void check()}>{t("gate.retry")}</Button>
      </Alert>
    </div>
  );
  else if (gate.state === "none") body = <FirstRun onDone={() => void check()} />;
  else body = (
    <DocumentGuard>
      <Workspace area={area} onArea={switchArea} />
      {/* Mounted only for a new document: on a stored one its module is never fetched. */}
      {wizard ? <Suspense fallback={null}><FirstRunWizard /></Suspense> : data && <span hidden data-testid="wizard-checked" />}
      {projects && <Suspense fallback={null}><ProjectsScreen initial={projects.unit} onClose={() => setProjects(null)} /></Suspense>}
    </DocumentGuard>
  );

  return (
    <div className="app" data-lang={getLang()}>
      <TitleBar area={ready ? area : null} areas={areas} onArea={switchArea} onLang={chooseLang}
                menu={<AppMenu settingsEnabled={ready && !!data} onSettings={() => setSettingsOpen({ section: null })} onExit={() => void exit.request()}
                               onSupport={() => setSupportOpen(true)} onProjects={() => setProjects({ unit: null })}
                               onAssistant={() => setAssistantOpen(true)} />} />
      {termsPlan && legal && <Suspense fallback={null}><TermsScreen plan={termsPlan} view={legal} /></Suspense>}
      {/* Kept mounted while the terms are asked, so nothing under it starts over. */}
      <div style={termsPlan ? BODY_HIDDEN : BODY_SHOWN}><Suspense fallback={checking}>{body}</Suspense></div>
      {assistantOpen && ready && data && <Suspense fallback={null}><AssistantPanel onClose={() => setAssistantOpen(false)} /></Suspense>}
      {supportOpen && <Suspense fallback={null}><SupportScreen onClose={() => setSupportOpen(false)} /></Suspense>}
      {/* Outside the document's guard: the account section is there before a storage folder is. */}
      {settingsOpen && <Suspense fallback={null}><SettingsScreen initial={settingsOpen.section} onClose={() => setSettingsOpen(null)} /></Suspense>}
      <Stack className="notices" gap={8} style={NOTICES_STYLE}>
        {update.offer && <UpdateNotice offer={update.offer} current={PAGE_VERSION} skipped={settings?.ui?.updateSkipped}
                                       onSkip={() => skipUpdate(update.offer!.version)} onClose={update.dismiss} />}
        {notices.map((n) => (
          <Notification key={n.id} className="notice" data-testid="notice" onClose={() => drop(n.id)}>{n.text}</Notification>
        ))}
      </Stack>
      {/* Dialogs are mounted only while open: a closed one still costs the first render. */}
      {ready && data && <UnitDialogs />}
      {exit.question && <ExitQuestion count={exit.question.count} onAnswer={exit.answer} />}
      {exit.closing && (
        <Dialog onClose={() => {}} withCloseButton={false} centered size="xs">
          <Group gap="sm"><Loader size="xs" /><Text size="sm">{t("exit.closing")}</Text></Group>
        </Dialog>
      )}
      {exit.failure !== null && (
        <Dialog onClose={exit.clearFailure} centered title={t("error.unexpected")}>
          <Text size="sm">{t("exit.failed", exit.failure)}</Text>
        </Dialog>
      )}
    </div>
  );
}
