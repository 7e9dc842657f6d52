import { Component, Suspense, lazy, useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { Alert, Button, Group, Loader, Modal, Progress, SegmentedControl, Stack, Text, Title, Tooltip, UnstyledButton } from "@mantine/core";
import { t, getLang, setLang, type Lang } from "../lib/i18n";
import { actionLog, cmd, onEvent } from "../lib/commands";
import { createExit, createGenerationCounter } from "../lib/exit";
import { useLang } from "./useLang";
import { FirstRun } from "./FirstRun";
import { NotBuilt } from "./NotBuilt";
import { WindowModes } from "./WindowModes";
import { DocumentGuard } from "./DocumentGuard";
import { ManageArea } from "../manage/ManageArea";

export const AREA_IDS = ["manage", "notes", "canvas", "edit", "three", "review"] as const;
export type AreaId = (typeof AREA_IDS)[number];

const CanvasWorkspace = lazy(() => import("./areas/CanvasWorkspace"));
const EditWorkspace = lazy(() => import("./areas/EditWorkspace"));
const ThreeWorkspace = lazy(() => import("./areas/ThreeWorkspace"));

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

function TitleBar({ area, onArea }: { area: AreaId | null; onArea: (a: AreaId) => void }) {
  const lang = useLang();
  return (
    <header className="titlebar">
      <Group gap={10} wrap="nowrap" className="titlebar-brand">
        <Logo />
        <Text fw={700} size="sm" className="titlebar-name">{t("app.title")}</Text>
      </Group>
      {area && (
        <nav className="switcher" aria-label={t("workspace.switcher")}>
          {AREA_IDS.map((id) => (
            <UnstyledButton key={id} className="switcher-tab" data-active={id === area || undefined}
                            data-area={id} onClick={() => onArea(id)}>
              {t("area." + id)}
            </UnstyledButton>
          ))}
        </nav>
      )}
      <Group gap={8} wrap="nowrap" className="titlebar-tools">
        <WindowModes />
        <Tooltip label={t("titlebar.lang")} withArrow>
          <SegmentedControl size="xs" radius="xl" value={lang} aria-label={t("titlebar.lang")}
            onChange={(v) => setLang(v as Lang)}
            data={[{ value: "ru", label: "RU" }, { value: "en", label: "EN" }]} />
        </Tooltip>
      </Group>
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
  const lazyArea = area === "canvas" ? <CanvasWorkspace /> : area === "edit" ? <EditWorkspace /> : area === "three" ? <ThreeWorkspace /> : null;
  if (lazyArea) {
    return <Suspense fallback={<Progress className="area-loading" value={100} animated size="xs" aria-label={t("area.loading")} />}>{lazyArea}</Suspense>;
  }
  if (area === "manage") return <ManageArea />;
  return <NotBuilt area={area} />;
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

type Gate = { state: "checking" } | { state: "none" } | { state: "ready"; root: string } | { state: "failed"; error: string };

function useStorageGate() {
  const [gate, setGate] = useState<Gate>({ state: "checking" });
  const check = useCallback(async () => {
    setGate({ state: "checking" });
    try {
      const root = await cmd.getStorageRoot();
      setGate(root ? { state: "ready", root } : { state: "none" });
    } catch (e) {
      setGate({ state: "failed", error: String((e as Error).message ?? e) });
    }
  }, []);
  useEffect(() => { void check(); }, [check]);
  return { gate, check };
}

function ExitQuestion({ count, onAnswer }: { count: number | null; onAnswer: (close: boolean) => void }) {
  useLang();
  return (
    <Modal opened={count !== null} onClose={() => onAnswer(false)} centered withCloseButton={false}
           title={<Text fw={700}>{t("gen.exit.title", count ?? 0)}</Text>}>
      <Text size="sm" c="dimmed">{t("gen.exit.text")}</Text>
      <Group justify="flex-end" mt="lg">
        <Button variant="default" onClick={() => onAnswer(false)}>{t("gen.exit.wait")}</Button>
        <Button color="red" onClick={() => onAnswer(true)}>{t("gen.exit.close")}</Button>
      </Group>
    </Modal>
  );
}

function useExit() {
  const [question, setQuestion] = useState<{ count: number; answer: (close: boolean) => void } | null>(null);
  const [closing, setClosing] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const generations = useMemo(() => createGenerationCounter(), []);
  const requestExit = useMemo(() => createExit({
    running: () => generations.count(),
    ask: (count) => new Promise<boolean>((resolve) => setQuestion({ count, answer: resolve })),
    save: async () => { setClosing(true); await actionLog.flush(); },
    mirrorFolder: () => null,
    pushMirror: (folder) => cmd.pushMirror(folder),
    quit: () => cmd.quitApp().catch((e) => { setClosing(false); setFailure(String((e as Error).message ?? e)); }),
  }), [generations]);
  useEffect(() => {
    const offs = [
      onEvent("agg-progress", (p) => generations.onProgress(p)),
      onEvent("tray-exit-requested", () => { void requestExit(); }),
    ];
    return () => offs.forEach((off) => off());
  }, [generations, requestExit]);
  const answer = (close: boolean) => { question?.answer(close); setQuestion(null); };
  return { question, answer, closing, failure, clearFailure: () => setFailure(null) };
}

export function App() {
  useLang();
  const { gate, check } = useStorageGate();
  const [area, setArea] = useState<AreaId>("manage");
  const exit = useExit();
  const switchArea = (a: AreaId) => {
    setArea(a);
    actionLog.setArea(a);
    actionLog.log("app", "ui", "area.switch", { area: a });
  };

  let body: ReactNode;
  if (gate.state === "checking") body = <div className="panel-center"><Loader size="sm" /><Text c="dimmed" size="sm" mt="sm">{t("gate.checking")}</Text></div>;
  else if (gate.state === "failed") body = (
    <div className="panel-center">
      <Alert color="red" title={t("gate.failed")} className="gate-alert">
        <Text size="sm">{gate.error}</Text>
        <Button mt="md" size="xs" variant="light" onClick={() => void check()}>{t("gate.retry")}</Button>
      </Alert>
    </div>
  );
  else if (gate.state === "none") body = <FirstRun onDone={() => void check()} />;
  else body = <DocumentGuard><Workspace area={area} onArea={switchArea} /></DocumentGuard>;

  return (
    <div className="app" data-lang={getLang()}>
      <TitleBar area={gate.state === "ready" ? area : null} onArea={switchArea} />
      {body}
      <ExitQuestion count={exit.question?.count ?? null} onAnswer={exit.answer} />
      <Modal opened={exit.closing} onClose={() => {}} withCloseButton={false} centered size="xs">
        <Group gap="sm"><Loader size="xs" /><Text size="sm">{t("exit.closing")}</Text></Group>
      </Modal>
      <Modal opened={exit.failure !== null} onClose={exit.clearFailure} centered title={t("error.unexpected")}>
        <Text size="sm">{t("exit.failed", exit.failure ?? "")}</Text>
      </Modal>
    </div>
  );
}
