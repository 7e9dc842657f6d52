// The assistant's own tools over the areas that are built (Manage, the chats, the interface,
// the generation service); the tools of areas still to come are listed as off with their reason.
import { t } from "../lib/i18n";
import { uniqueId } from "../lib/ids";
import { newTask } from "../manage/tasks";
import type { Tool, ToolResult } from "./tools";

type Obj = Record<string, any>;

export interface BuiltinDeps {
  doc(): Obj | null;
  update(fn: (doc: Obj) => Obj): void;
  chatId(): string;
  openArea(area: string): void;
  /** Draws pictures on the generation service into a card of the chat; answers what was made. */
  generate(prompt: string, count: number, size: string): Promise<ToolResult>;
  /** Why the generation service cannot run now; null when it can. */
  genBlocked(): string | null;
  bridgeOn(): boolean;
}

const schema = (props: Obj, required: string[] = []) => ({ type: "object", properties: props, required });
const str = { type: "string" };
const AREAS = ["manage", "notes", "canvas", "edit", "three", "review"];

function tool(name: string, group: string, props: Obj, required: string[], run: Tool["run"], unavailable: () => string | null = () => null, titled = true): Tool {
  return {
    name, group, title: titled ? t(`tool.${name}.title`) : undefined, description: t(`tool.${name}.desc`),
    schema: schema(props, required), run, unavailable,
  };
}

const need = (args: Obj, key: string) => {
  const v = args[key];
  if (typeof v !== "string" || !v.trim()) throw new Error(t("tool.needArg", key));
  return v.trim();
};

export function builtinTools(d: BuiltinDeps): Tool[] {
  const chats = (doc: Obj) => (Array.isArray(doc.assistant?.chats) ? doc.assistant.chats : []);
  const off = (why: string) => () => t(why);
  return [
    tool("list_tasks", "manage", { query: str, limit: { type: "integer" } }, [], async (a) => {
      const doc = d.doc();
      const q = typeof a.query === "string" ? a.query.toLowerCase() : "";
      const limit = Math.min(200, Math.max(1, Number(a.limit) || 50));
      const list = (doc?.tasks ?? []).filter((x: Obj) => !q || String(x.title ?? "").toLowerCase().includes(q)).slice(0, limit)
        .map((x: Obj) => ({ id: x.id, title: x.title, projectId: x.projectId ?? null, date: x.date ?? null, done: x.done === true }));
      return { ok: true, tasks: list };
    }),
    tool("add_task", "manage", { title: str, date: str, projectId: str }, ["title"], async (a) => {
      const title = need(a, "title");
      const task = newTask({ title, date: typeof a.date === "string" && /^\d{4}-\d{2}-\d{2}$/.test(a.date) ? a.date : null,
        projectId: typeof a.projectId === "string" ? a.projectId : null });
      d.update((doc) => ({ ...doc, tasks: [...(doc.tasks ?? []), task] }));
      return { ok: true, id: task.id };
    }),
    tool("complete_task", "manage", { id: str, done: { type: "boolean" } }, ["id"], async (a) => {
      const id = need(a, "id");
      if (!(d.doc()?.tasks ?? []).some((x: Obj) => x.id === id)) return { ok: false, error: t("tool.notFound", id) };
      const done = a.done !== false;
      d.update((doc) => ({ ...doc, tasks: doc.tasks.map((x: Obj) => (x.id === id ? { ...x, done, doneAt: done ? new Date().toISOString() : null } : x)) }));
      return { ok: true };
    }),
    tool("list_projects", "manage", {}, [], async () =>
      ({ ok: true, projects: (d.doc()?.projects ?? []).map((p: Obj) => ({ id: p.id, name: p.name, deadline: p.deadline ?? null })) })),
    tool("list_chats", "chats", {}, [], async () => ({ ok: true, chats: chats(d.doc() ?? {}).map((c: Obj) => ({ id: c.id, title: c.title })) })),
    tool("rename_chat", "chats", { title: str }, ["title"], async (a) => {
      const title = need(a, "title").slice(0, 120);
      const id = d.chatId();
      d.update((doc) => ({ ...doc, assistant: { ...doc.assistant, chats: chats(doc).map((c: Obj) => (c.id === id ? { ...c, title } : c)) } }));
      return { ok: true };
    }),
    tool("remember", "chats", { text: str }, ["text"], async (a) => {
      const text = need(a, "text").slice(0, 500);
      d.update((doc) => ({ ...doc, assistant: { ...doc.assistant, memory: [...(doc.assistant?.memory ?? []), { id: uniqueId(), text }].slice(-60) } }));
      return { ok: true };
    }),
    tool("open_area", "ui", { area: { type: "string", enum: AREAS } }, ["area"], async (a) => {
      const area = need(a, "area");
      if (!AREAS.includes(area)) return { ok: false, error: t("tool.notFound", area) };
      d.openArea(area);
      return { ok: true };
    }),
    tool("ask_user", "ui", { question: str, options: { type: "array", items: str } }, ["question"], async (a) =>
      ({ ok: true, ask: { question: need(a, "question"), options: Array.isArray(a.options) ? a.options.filter((o: unknown) => typeof o === "string").slice(0, 8) : [] } })),
    tool("generate_image", "models", { prompt: str, count: { type: "integer", minimum: 1, maximum: 4 }, size: str }, ["prompt"], async (a) =>
      d.generate(need(a, "prompt"), Math.min(4, Math.max(1, Math.round(Number(a.count) || 1))), typeof a.size === "string" && /^\d+x\d+$/.test(a.size) ? a.size : "1024x1024"),
    () => d.genBlocked()),
    // Areas still to come: offered as off until they land.
    tool("notes_write", "notes", { id: str, text: str }, ["id", "text"], async () => ({ ok: false }), off("assistant.off.notes"), false),
    tool("canvas_add", "canvas", { ref: str }, ["ref"], async () => ({ ok: false }), off("assistant.off.canvas"), false),
    tool("blender_scene", "blender", {}, [], async () => ({ ok: false }), () => t(d.bridgeOn() ? "assistant.off.blenderArea" : "assistant.off.blender"), false),
    { ...tool("blender_code", "blender", { code: str }, ["code"], async () => ({ ok: false }), () => t(d.bridgeOn() ? "assistant.off.blenderArea" : "assistant.off.blender"), false), confirm: true },
    tool("blender_shot", "blender", {}, [], async () => ({ ok: false }), () => t(d.bridgeOn() ? "assistant.off.blenderArea" : "assistant.off.blender"), false),
    tool("gen_image", "models", { prompt: str }, ["prompt"], async () => ({ ok: false }), off("assistant.off.localGen"), false),
  ];
}
