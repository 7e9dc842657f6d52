// The tools the assistant's model may call: built-in ones of the page's areas and those of the
// user's MCP server, one list in which a built-in name always wins.
type Obj = Record<string, any>;

export type ToolResult = { ok: boolean; error?: string; pic?: string; ref?: string; file?: string; see?: { path: string; name: string }; ask?: Obj; [k: string]: unknown };

export interface ToolContext { signal: AbortSignal; chatId: string }

export interface Tool {
  name: string;
  group: string;
  title?: string;
  description: string;
  schema: Obj;
  run(args: Obj, ctx: ToolContext): Promise<ToolResult>;
  /** Null when the tool can run now, else what it needs (told to the model and the user). */
  unavailable(): string | null;
  /** Runs code: asked of the user before every run, whatever self-run says. */
  confirm?: boolean;
}

export const MCP_PREFIX = "blender_";
export const MCP_NAME_MAX = 48;
export const MCP_DESCRIPTION_MAX = 600;

export interface McpCommands {
  mcpProbe(baseUrl: string): Promise<any>;
  mcpCall(baseUrl: string, name: string, args: unknown): Promise<any>;
}

/** The MCP server's tools as the assistant's, "blender_" + the name cut to 48 characters. */
export function mcpTools(cmd: McpCommands, baseUrl: string, probe: unknown): Tool[] {
  const list = Array.isArray((probe as Obj)?.tools) ? (probe as Obj).tools : [];
  return list.filter((d: Obj) => d && typeof d.name === "string" && d.name).map((d: Obj): Tool => ({
    name: MCP_PREFIX + d.name.slice(0, MCP_NAME_MAX),
    group: "blender",
    description: String(d.description ?? "").slice(0, MCP_DESCRIPTION_MAX),
    schema: d.inputSchema && typeof d.inputSchema === "object" ? d.inputSchema : { type: "object", properties: {} },
    run: async (args) => ({ ok: true, result: await cmd.mcpCall(baseUrl, d.name, args) }),
    unavailable: () => null,
  }));
}

/** Built-in tools first; an MCP tool whose name a built-in one has is left out. */
export function mergeTools(builtIn: readonly Tool[], extra: readonly Tool[]): Tool[] {
  const names = new Set(builtIn.map((t) => t.name));
  const out = [...builtIn];
  for (const t of extra) if (!names.has(t.name)) { names.add(t.name); out.push(t); }
  return out;
}

/** What the model is offered: the tools that can run, in the JSON style. */
export const offered = (tools: readonly Tool[]) =>
  tools.filter((t) => t.unavailable() === null).map((t) => ({ name: t.name, description: t.description, parameters: t.schema }));

/** The tools that are off, with what each needs, for the system text. */
export const offLines = (tools: readonly Tool[]) =>
  tools.map((t) => [t.name, t.unavailable()] as const).filter(([, why]) => why !== null).map(([name, why]) => `- ${name}: ${why}`);
