// The page's only way to the native side. Everything goes through the object
// that the shell injects before the page script runs (docs/bridge.md).
import type {
  ConflictEntry,
  ConversionEvent,
  ConvertRequest,
  JobSpec,
  ScanResult,
  SystemInfo,
} from "./types";

export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  position?: { x: number; y: number };
}

export interface ShellChannel {
  readonly id: number;
  toJSON(): string;
}

export interface VelmarindShell {
  invoke(command: string, args: object): Promise<unknown>;
  Channel: new (onMessage: (message: unknown) => void) => ShellChannel;
  listen(event: "drag-drop", handler: (event: DragDropEvent) => void): Promise<() => Promise<void>>;
  dialog: {
    open(options: { multiple?: boolean; directory?: boolean }): Promise<null | string | string[]>;
  };
}

declare global {
  interface Window {
    __VELMARIND__: VelmarindShell;
  }
}

function shell(): VelmarindShell {
  return window.__VELMARIND__;
}

export function getSystemInfo(): Promise<SystemInfo> {
  return shell().invoke("get_system_info", {}) as Promise<SystemInfo>;
}

export function scanPaths(paths: string[]): Promise<ScanResult> {
  return shell().invoke("scan_paths", { paths }) as Promise<ScanResult>;
}

export function checkConflicts(jobs: JobSpec[], outputDir: string): Promise<ConflictEntry[]> {
  return shell().invoke("check_conflicts", { jobs, outputDir }) as Promise<ConflictEntry[]>;
}

export function cancelConversion(): Promise<unknown> {
  return shell().invoke("cancel_conversion", {});
}

// A fresh channel per run, its handler attached before the command goes out,
// so no message of the run can arrive unhandled or reach another run.
export function startConversion(
  request: ConvertRequest,
  onEvent: (event: ConversionEvent) => void,
): Promise<unknown> {
  const native = shell();
  const channel = new native.Channel((message) => onEvent(message as ConversionEvent));
  return native.invoke("start_conversion", { request, onEvent: channel });
}

// A page that has just loaded comes back to a run it lost (a reload, a
// restart): true when there is one, whose state so far then arrives through
// the channel, in order, before the run's further messages.
export function rejoinConversion(onEvent: (event: ConversionEvent) => void): Promise<boolean> {
  const native = shell();
  const channel = new native.Channel((message) => onEvent(message as ConversionEvent));
  return native.invoke("rejoin_conversion", { onEvent: channel }) as Promise<boolean>;
}

export function openOutputDirectory(): Promise<unknown> {
  return shell().invoke("open_output_directory", {});
}

export function openConversionLog(): Promise<unknown> {
  return shell().invoke("open_conversion_log", {});
}

export async function pickFiles(): Promise<string[]> {
  const chosen = await shell().dialog.open({ multiple: true, directory: false });
  if (Array.isArray(chosen)) return chosen;
  if (typeof chosen === "string" && chosen !== "") return [chosen];
  return [];
}

export async function pickFolder(): Promise<string | null> {
  const chosen = await shell().dialog.open({ multiple: false, directory: true });
  return typeof chosen === "string" ? chosen : null;
}

// The shell reports all four kinds of drag-and-drop under one event name, so a
// single subscription covers them and its unsubscribe removes all four.
export function listenForDrops(
  onDrop: (paths: string[]) => void,
  onHover: (hovering: boolean) => void,
): Promise<() => Promise<void>> {
  return shell().listen("drag-drop", (event) => {
    switch (event.type) {
      case "enter":
      case "over":
        onHover(true);
        break;
      case "leave":
        onHover(false);
        break;
      case "drop":
        onHover(false);
        onDrop(event.paths ?? []);
        break;
    }
  });
}

export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  return String(value);
}
