// The first-run wizard of a new document: the application mode, where new projects and unit
// backups go, and FFmpeg when the user has one. The choices reach the document only when it ends.
import { useEffect, useState } from "react";
import { Alert, Button, Group, Modal, Radio, Stack, Stepper, Switch, Text, TextInput } from "@mantine/core";
import { actionLog, cmd, plugin } from "../lib/commands";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { store, useStore } from "../tracker/store";
import type { AppMode } from "../lib/appMode";
import { finishWizard, needsWizard, readPath, type WizardChoice } from "./settings";
import { PathField, fullPath, pickUnavailable, usePlaces } from "./PathField";
import { designHasAreas } from "../ui/NotBuilt";
import { ffmpegPathError } from "./downloads";

const STEPS = 3;

/** Shown over the workspace while the open document is new; never on a stored one. */
export function FirstRunWizard() {
  useLang();
  const show = useStore((s) => needsWizard(s.data) && !s.readOnly && !s.loadError);
  const places = usePlaces();
  const [step, setStep] = useState(0);
  const [mode, setMode] = useState<AppMode>("manage");
  const [projectDir, setProjectDir] = useState("");
  const [backupOn, setBackupOn] = useState(false);
  const [backupDir, setBackupDir] = useState("");
  const [ffmpeg, setFfmpeg] = useState("");
  // What the check of the typed FFmpeg found wrong, and whether it runs meanwhile.
  const [ffmpegError, setFfmpegError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [pickNote, setPickNote] = useState<string | null>(null);
  useEffect(() => { if (show) actionLog.log("app", "ui", "dialog.open", { kind: "wizard" }); }, [show]);
  // Once a document is open the answer is known; the mark says so without showing anything.
  const opened = useStore((s) => s.data !== null);
  if (!show) return opened ? <span hidden data-testid="wizard-checked" /> : null;

  // A folder field that names no full path cannot be kept: it would follow the working folder.
  const badProject = projectDir.trim() !== "" && fullPath(projectDir, places) === null;
  const badBackup = backupOn && fullPath(backupDir, places) === null;
  const ffmpegReading = readPath(ffmpeg, places.home);
  const badFfmpeg = ffmpeg.trim() !== "" && ffmpegReading.kind !== "absolute";

  const end = (choice: WizardChoice, result: "clean" | "cancelled") => {
    const s = store.get();
    if (!s.data || s.readOnly || s.loadError) return;
    store.persist(finishWizard(s.data, choice));
    if (choice.ffmpegPath) void cmd.ffmpegSetPath(choice.ffmpegPath).catch(() => {});
    // The folder for new projects is there from now on: the first «Создать» finds it.
    if (choice.newProjectDir) void cmd.projfsMkdir(choice.newProjectDir).catch(() => {});
    actionLog.log("app", "ui", "dialog.result", { kind: "wizard", result });
  };
  // A path of the user's own is kept only once it is known to run.
  const finish = async () => {
    if (ffmpegReading.kind === "absolute") {
      setChecking(true);
      const problem = await ffmpegPathError(ffmpegReading.path);
      setChecking(false);
      setFfmpegError(problem);
      if (problem) return;
    }
    finishNow();
  };
  const finishNow = () => end({
    mode,
    newProjectDir: fullPath(projectDir, places),
    unitBackupOn: backupOn,
    unitBackupPath: backupOn ? fullPath(backupDir, places) : null,
    ffmpegPath: ffmpegReading.kind === "absolute" ? ffmpegReading.path : null,
  }, "clean");
  const skip = () => end({ mode: "manage", newProjectDir: null, unitBackupOn: false, unitBackupPath: null, ffmpegPath: null }, "cancelled");

  const pickFfmpeg = async () => {
    try {
      const p = await plugin("dialog", "open", { options: { title: t("wizard.ffmpeg.pick"), multiple: false, directory: false } });
      if (typeof p === "string" && p) { setFfmpeg(p); setFfmpegError(null); setPickNote(null); }
      else setPickNote(pickUnavailable() ? t("dialog.none.file") : null);
    } catch { setPickNote(pickUnavailable() ? t("dialog.none.file") : null); }
  };
  const blocked = (step === 1 && (badProject || badBackup)) || (step === 2 && badFfmpeg);

  return (
    <Modal opened onClose={() => {}} withCloseButton={false} closeOnEscape={false} closeOnClickOutside={false} size="lg" centered
           title={<Text fw={700}>{t("wizard.title")}</Text>}>
      <Stepper active={step} size="sm" mb="md" allowNextStepsSelect={false} data-testid="wizard">
        <Stepper.Step label={t("wizard.step.mode")} />
        <Stepper.Step label={t("wizard.step.folders")} />
        <Stepper.Step label={t("wizard.step.ffmpeg")} />
      </Stepper>
      {step === 0 && (
        <Radio.Group value={mode} onChange={(v) => setMode(v === "design" ? "design" : "manage")} label={t("wizard.mode.label")}>
          <Stack gap="sm" mt="xs">
            <Radio value="manage" label={t("wizard.mode.manage")} description={t("wizard.mode.manage.hint")} data-testid="wizard-mode-manage" />
            <Radio value="design" label={t("wizard.mode.design")} description={t("wizard.mode.design.hint")} data-testid="wizard-mode-design" />
            {mode === "design" && !designHasAreas() && (
              <Alert color="yellow" variant="light" data-testid="wizard-design-empty">{t("wizard.mode.design.notBuilt")}</Alert>
            )}
          </Stack>
        </Radio.Group>
      )}
      {step === 1 && (
        <Stack gap="md">
          <PathField label={t("wizard.projects.label")} description={t("wizard.projects.hint")} value={projectDir} onChange={setProjectDir}
            pickTitle={t("wizard.projects.label")} name="wizard-projects" testId="wizard-projects" placeholder="~/Vorn Projects" />
          <Switch label={t("wizard.backup.on")} description={t("wizard.backup.hint")} checked={backupOn}
            onChange={(e) => setBackupOn(e.currentTarget.checked)} data-testid="wizard-backup-on" />
          {backupOn && (
            <PathField label={t("wizard.backup.label")} value={backupDir} onChange={setBackupDir} pickTitle={t("wizard.backup.label")}
              name="wizard-backup" testId="wizard-backup" placeholder="~/Vorn Backups" />
          )}
        </Stack>
      )}
      {step === 2 && (
        <Stack gap="xs">
          <Text size="sm" c="dimmed">{t("wizard.ffmpeg.hint")}</Text>
          <Group gap="sm" align="flex-end" wrap="nowrap">
            <TextInput style={{ flex: 1 }} label={t("wizard.ffmpeg.label")} value={ffmpeg} name="wizard-ffmpeg" placeholder="/usr/bin/ffmpeg"
              classNames={{ input: "mono-input" }} onChange={(e) => { setFfmpeg(e.currentTarget.value); setFfmpegError(null); }}
              error={badFfmpeg ? t("wizard.ffmpeg.full") : ffmpegError ?? undefined} data-testid="wizard-ffmpeg" />
            <Button variant="default" onClick={() => void pickFfmpeg()}>{t("settings.path.pick")}</Button>
          </Group>
          {pickNote && <Text size="xs" c="dimmed" data-testid="wizard-ffmpeg-nodialog">{pickNote}</Text>}
        </Stack>
      )}
      <Group justify="space-between" mt="lg">
        <Button variant="subtle" color="gray" onClick={skip} data-testid="wizard-skip">{t("wizard.skip")}</Button>
        <Group gap="xs">
          {step > 0 && <Button variant="default" onClick={() => setStep(step - 1)}>{t("wizard.back")}</Button>}
          {step < STEPS - 1
            ? <Button onClick={() => setStep(step + 1)} disabled={blocked} data-testid="wizard-next">{t("wizard.next")}</Button>
            : <Button onClick={() => void finish()} loading={checking} disabled={blocked} data-testid="wizard-finish">{t("wizard.finish")}</Button>}
        </Group>
      </Group>
    </Modal>
  );
}
