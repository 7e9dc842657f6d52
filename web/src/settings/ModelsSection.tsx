// Models and engine tools: the catalogue with each entry's state and size on disk, install with a
// progress bar (a model's install can be stopped and is resumed by the next one), removal, and
// the model hub's token.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { Alert, Badge, Button, Group, PasswordInput, Stack, Text, Title } from "@mantine/core";
import { cmd } from "../lib/commands";
import { t } from "../lib/i18n";
import { DownloadBar, useDownloadProgress } from "./DownloadBar";
import { downloadError, formatBytes, lasting, modelArea, unreachable } from "./downloads";
import { NetReport } from "./NetReport";
import { BUILT_AREAS } from "../ui/NotBuilt";

type ModelRow = {
  id: string; label: string; purpose: string; role: string; install: string; license: string; manual_url: string;
  spdx: string; state: "missing" | "partial" | "ready"; assets: { name: string; present: boolean; bytes: number }[];
};
type ToolRow = { id: string; label: string; state: "ready" | "missing"; exe: string; version: string; pinned: string };

// The token is a secret: never in the document or its backups. The back end keeps a token it is
// given in the desktop's secret store; null (nothing typed in this run) lets it use the kept one,
// an empty text installs without one and makes it forget the kept one.
let hubToken: string | null = null;

// The keys under which the back end runs an install, for abort_job.
const modelKey = (id: string) => "model:" + id;
const toolKey = (id: string) => "tool:" + id;

const built = (area: string) => BUILT_AREAS.includes(area);

/** A text of the page's with a part from elsewhere (the back end's) in the place of {v0}. */
function around(key: string, part: ReactNode): ReactNode {
  const [before, after = ""] = t(key, "\u0000").split("\u0000");
  return <>{before}{part}{after}</>;
}

function Failure({ error }: { error: unknown }) {
  return (
    <Stack gap={4}>
      <Alert color="red" variant="light" data-testid="install-error">{downloadError(error)}</Alert>
      {unreachable(error) && <NetReport compact />}
    </Stack>
  );
}

function ModelItem({ m, onChanged }: { m: ModelRow; onChanged: () => Promise<void> }) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const progress = useDownloadProgress(m.id, running);
  const onDisk = m.assets.reduce((n, a) => n + (a.bytes > 0 ? a.bytes : 0), 0);
  const install = async () => {
    setError(null);
    setRunning(true);
    try { await cmd.modelInstall(m.id, hubToken); } catch (e) { setError(e); }
    setRunning(false);
    await onChanged();
  };
  const stop = () => { void cmd.abortJob(modelKey(m.id)).catch(() => {}); };
  const remove = async () => {
    setError(null);
    try { await cmd.modelRemove(m.id); } catch (e) { setError(e); }
    await onChanged();
  };
  return (
    <Stack gap={4} className="settings-row" data-model={m.id} data-state={m.state}>
      <Group justify="space-between" wrap="nowrap" align="flex-start">
        <Stack gap={2} style={{ flex: 1 }}>
          <Group gap="xs">
            <Text size="sm" fw={500} lang="ru">{m.label}</Text>
            <Badge size="xs" variant="light" color={m.state === "ready" ? "teal" : m.state === "partial" ? "yellow" : "gray"} data-testid="model-state">
              {t("models.state." + m.state)}
            </Badge>
          </Group>
          {/* The catalogue's own texts are the back end's, in Russian: marked so. */}
          <Text size="xs" c="dimmed" lang="ru">{m.purpose}</Text>
          {m.license && <Text size="xs" c="dimmed">{around("models.license", <span lang="ru">{m.license}</span>)}</Text>}
          {!built(modelArea(m.role)) && (
            <Text size="xs" c="orange" data-testid="model-unused" data-area={modelArea(m.role)}>{t("models.notBuilt." + modelArea(m.role))}</Text>
          )}
          {onDisk > 0 && <Text size="xs" c="dimmed">{t("models.onDisk", formatBytes(onDisk))}</Text>}
        </Stack>
        <Group gap="xs" wrap="nowrap">
          {running
            ? <Button size="xs" variant="default" color="red" onClick={stop} data-testid="model-cancel">{t("dl.cancel")}</Button>
            : m.state !== "ready" && !lasting(error) && <Button size="xs" onClick={() => void install()} data-testid="model-install">{t(error ? "dl.retry" : "dl.install")}</Button>}
          {!running && m.state !== "missing" && (
            <Button size="xs" variant="subtle" color="red" onClick={() => void remove()} data-testid="model-remove">{t("dl.remove")}</Button>
          )}
        </Group>
      </Group>
      {running && <DownloadBar id={m.id} progress={progress} />}
      {!running && error !== null && <Failure error={error} />}
    </Stack>
  );
}

function ToolItem({ tool, onChanged }: { tool: ToolRow; onChanged: () => Promise<void> }) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const progress = useDownloadProgress(tool.id, running);
  const install = async () => {
    setError(null);
    setRunning(true);
    try { await cmd.toolInstall(tool.id); } catch (e) { setError(e); }
    setRunning(false);
    await onChanged();
  };
  const stop = () => { void cmd.abortJob(toolKey(tool.id)).catch(() => {}); };
  const stale = tool.state === "ready" && tool.pinned !== "" && tool.version !== tool.pinned;
  return (
    <Stack gap={4} className="settings-row" data-tool={tool.id} data-state={tool.state}>
      <Group justify="space-between" wrap="nowrap" align="flex-start">
        <Stack gap={2} style={{ flex: 1 }}>
          <Group gap="xs">
            <Text size="sm" fw={500} lang="ru">{tool.label}</Text>
            <Badge size="xs" variant="light" color={tool.state === "ready" ? "teal" : "gray"}>{t("tools.state." + tool.state)}</Badge>
          </Group>
          {tool.version && <Text size="xs" c="dimmed">{t("tools.version", tool.version)}</Text>}
          <Text size="xs" c="dimmed">{tool.pinned ? t("tools.pinned", tool.pinned) : t("tools.noBuild")}</Text>
        </Stack>
        {running
          ? <Button size="xs" variant="default" color="red" onClick={stop} data-testid="tool-cancel">{t("dl.cancel")}</Button>
          : (tool.state !== "ready" || stale) && tool.pinned !== "" && !lasting(error) && (
            <Button size="xs" onClick={() => void install()} data-testid="tool-install">{t(error ? "dl.retry" : "dl.install")}</Button>
          )}
      </Group>
      {running && <DownloadBar id={tool.id} progress={progress} showFiles={false} />}
      {!running && error !== null && <Failure error={error} />}
    </Stack>
  );
}

export function ModelsSection() {
  const [models, setModels] = useState<ModelRow[] | null>(null);
  const [tools, setTools] = useState<ToolRow[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [token, setToken] = useState(hubToken);
  const refresh = useCallback(async () => {
    try {
      const [m, tl] = await Promise.all([cmd.modelsStatus(), cmd.toolsStatus()]);
      setModels(Array.isArray(m) ? m : []);
      setTools(Array.isArray(tl) ? tl : []);
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, []);
  useEffect(() => { void refresh(); }, [refresh]);
  return (
    <Stack gap="md" data-testid="models-section">
      <Text size="xs" c="dimmed">{t("models.hint")}</Text>
      <Group gap="xs" align="flex-end" wrap="nowrap">
        <PasswordInput style={{ flex: 1 }} label={t("models.token")} description={t("models.token.hint")} value={token ?? ""} autoComplete="off" data-testid="hub-token"
          placeholder={t(token === null ? "models.token.kept" : "models.token.none")}
          onChange={(e) => { const v = e.currentTarget.value; hubToken = v; setToken(v); }} />
        {token === null && (
          <Button size="xs" variant="subtle" onClick={() => { hubToken = ""; setToken(""); }} data-testid="hub-token-forget">{t("models.token.forget")}</Button>
        )}
      </Group>
      {error !== null && <Alert color="red" variant="light" data-testid="models-error">{downloadError(error)}</Alert>}
      <Stack gap="xs">
        {models?.map((m) => <ModelItem key={m.id} m={m} onChanged={refresh} />)}
      </Stack>
      {tools && tools.length > 0 && <Title order={5}>{t("models.tools")}</Title>}
      <Stack gap="xs">
        {tools?.map((tl) => <ToolItem key={tl.id} tool={tl} onChanged={refresh} />)}
      </Stack>
    </Stack>
  );
}
