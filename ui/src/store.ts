// The page's one store: state as nouns, actions as verbs. Every write names
// its fields; the rest keep their identity, which is what views select on.
import { create } from "zustand";
import * as bridge from "./bridge";
import { DEFAULT_FORMATS } from "./tables";
import type {
  ConflictEntry,
  ConflictPolicy,
  ConversionEvent,
  ConvertRequest,
  JobSpec,
  MediaItem,
  MediaKind,
  Preset,
  ProgressUpdate,
  RejectedItem,
  RunSummary,
} from "./types";

export type Phase = "idle" | "ready" | "running" | "done";

export interface GroupChoice {
  format: string;
  preset: Preset;
}

export interface OverrideChoice {
  format?: string;
  preset?: Preset;
}

export interface AppData {
  phase: Phase;
  items: MediaItem[];
  settings: Record<MediaKind, GroupChoice>;
  overrides: Record<string, OverrideChoice>;
  outputDir: string | null;
  conflicts: ConflictEntry[];
  conflictPolicy: ConflictPolicy;
  threadProfile: string;
  progress: ProgressUpdate | null;
  result: RunSummary | null;
  scanning: boolean;
  rejected: RejectedItem[];
  error: string | null;
  // The page had to load again after its web process died.
  restarted: boolean;
}

export interface AppActions {
  init(): Promise<void>;
  rejoin(): Promise<void>;
  setOutputDir(folder: string, persist: boolean): void;
  addPaths(paths: string[]): Promise<void>;
  removeItem(id: string): void;
  setGroup(kind: MediaKind, choice: Partial<GroupChoice>): void;
  setOverride(id: string, choice: OverrideChoice | null): void;
  setConflictPolicy(policy: ConflictPolicy): void;
  jobs(): JobSpec[];
  refreshConflicts(): Promise<void>;
  start(): Promise<void>;
  retryFailed(): Promise<void>;
  dismissRejected(): void;
  reset(): void;
}

export type AppState = AppData & AppActions;

export const OUTPUT_DIR_STORAGE_KEY = "velmarind.outputDir";
// The folder chosen in this window, kept across a reload even when not remembered.
export const SESSION_OUTPUT_DIR_KEY = "velmarind.sessionOutputDir";

// The shell loads the page again with this query after its web process died.
export const RESTARTED_QUERY = "reiniciada";
export const RESTARTED_NOTE = "La ventana dejó de responder y tuvo que reiniciarse.";

export const RUN_IN_PROGRESS_PREFIX = "Ya hay una conversión en curso";

export const EMPTY_FOLDER_ERROR = "La carpeta está vacía. Probá con otra.";

// A name the page cannot hold stays so however often it is tried.
const UNREADABLE_NAME = "contiene caracteres no válidos";

export function scanFailedError(detail: string): string {
  const advice = detail.includes(UNREADABLE_NAME) ? "Cambiale el nombre al archivo y volvé a agregarlo." : "Probá de nuevo.";
  return `No se pudieron leer los archivos: ${detail}. ${advice}`;
}

export function initialData(): AppData {
  return {
    phase: "idle",
    items: [],
    settings: {
      image: { format: DEFAULT_FORMATS.image, preset: "lossless" },
      audio: { format: DEFAULT_FORMATS.audio, preset: "lossless" },
    },
    overrides: {},
    outputDir: null,
    conflicts: [],
    conflictPolicy: "rename",
    threadProfile: "balanced",
    progress: null,
    result: null,
    scanning: false,
    rejected: [],
    error: null,
    restarted: false,
  };
}

// A fresh start keeps the choices, the folder and an outstanding scan.
const KEPT_BY_RESET = ["settings", "outputDir", "conflictPolicy", "threadProfile", "scanning"] as const;

// Outside the observable state on purpose: raising it redraws nothing.
let conflictRequestCounter = 0;

function readStoredOutputDir(): string | null {
  try {
    return window.sessionStorage.getItem(SESSION_OUTPUT_DIR_KEY) ?? window.localStorage.getItem(OUTPUT_DIR_STORAGE_KEY);
  } catch {
    return null;
  }
}

function storeOutputDir(folder: string, persist: boolean): void {
  try {
    window.sessionStorage.setItem(SESSION_OUTPUT_DIR_KEY, folder);
    if (persist) window.localStorage.setItem(OUTPUT_DIR_STORAGE_KEY, folder);
  } catch {
    // A page without storage still works with the folder for this session.
  }
}

// Read once, and taken off the address, so a later reload says nothing.
function takeRestartedMark(): boolean {
  try {
    const query = new URLSearchParams(window.location.search);
    if (!query.has(RESTARTED_QUERY)) return false;
    window.history.replaceState(null, "", window.location.pathname);
    return true;
  } catch {
    return false;
  }
}

function conflictCheckKey(jobs: readonly JobSpec[]): string {
  return JSON.stringify(jobs.map((job) => [job.item.id, job.item.path, job.targetFormat]));
}

function buildJobs(state: AppData): JobSpec[] {
  return state.items.map((item) => {
    const override = state.overrides[item.id];
    const group = state.settings[item.kind];
    return {
      item,
      targetFormat: override?.format ?? group.format,
      preset: override?.preset ?? group.preset,
    };
  });
}

export const useAppStore = create<AppState>()((set, get) => {
  // "started", and any name the native side may add later, change nothing.
  const onRunEvent = (message: ConversionEvent): void => {
    switch (message.event) {
      case "progress":
        set({ progress: message.data });
        break;
      case "finished":
        set({ phase: "done", result: message.data });
        break;
    }
  };

  // The same run seen from a page that has just come back to it.
  const onRejoinedEvent = (message: ConversionEvent): void => {
    switch (message.event) {
      case "started":
        set({
          phase: "running",
          progress: { done: 0, total: message.data.total, activeThreads: message.data.threads, etaSeconds: null },
          result: null,
          error: null,
        });
        break;
      case "progress":
        set({ phase: "running", progress: message.data });
        break;
      default:
        onRunEvent(message);
    }
  };

  return {
    ...initialData(),

    async init() {
      if (takeRestartedMark()) set({ restarted: true });
      void get()
        .rejoin()
        .catch(() => {});
      const info = await bridge.getSystemInfo();
      const stored = readStoredOutputDir();
      set({ outputDir: stored !== null ? stored : info.defaultOutputDir });
    },

    async rejoin() {
      await bridge.rejoinConversion(onRejoinedEvent);
    },

    setOutputDir(folder, persist) {
      storeOutputDir(folder, persist);
      set({ outputDir: folder, error: null });
    },

    async addPaths(paths) {
      const { phase, scanning } = get();
      if (phase === "running" || scanning || paths.length === 0) return;
      set({ scanning: true, rejected: [], error: null, restarted: false });
      let reply;
      try {
        reply = await bridge.scanPaths(paths);
      } catch (failure) {
        set({ scanning: false, error: scanFailedError(bridge.errorText(failure)) });
        return;
      }
      const items = reply.items ?? [];
      const rejected = reply.rejected ?? [];
      const current = get().items;
      const known = new Set(current.map((item) => item.path));
      const fresh = items.filter((item) => !known.has(item.path));
      set({
        scanning: false,
        rejected,
        error: items.length === 0 && rejected.length === 0 ? EMPTY_FOLDER_ERROR : null,
        items: [...current, ...fresh],
        ...(items.length > 0 ? { phase: "ready" as const } : {}),
      });
    },

    removeItem(id) {
      const items = get().items.filter((item) => item.id !== id);
      set({ items, ...(items.length === 0 ? { phase: "idle" as const } : {}) });
    },

    setGroup(kind, choice) {
      const settings = get().settings;
      set({ settings: { ...settings, [kind]: { ...settings[kind], ...choice } } });
    },

    setOverride(id, choice) {
      const overrides = { ...get().overrides };
      if (choice === null) {
        delete overrides[id];
      } else {
        overrides[id] = { ...overrides[id], ...choice };
      }
      set({ overrides });
    },

    setConflictPolicy(policy) {
      set({ conflictPolicy: policy });
    },

    jobs() {
      return buildJobs(get());
    },

    async refreshConflicts() {
      const folder = get().outputDir;
      if (folder === null || folder === "") return;
      const jobs = buildJobs(get());
      const key = conflictCheckKey(jobs);
      conflictRequestCounter += 1;
      const number = conflictRequestCounter;
      const reply = await bridge.checkConflicts(jobs, folder);
      const now = get();
      if (number !== conflictRequestCounter) return;
      if (now.outputDir !== folder) return;
      if (conflictCheckKey(buildJobs(now)) !== key) return;
      set({ conflicts: reply });
    },

    async start() {
      const { outputDir, scanning } = get();
      if (outputDir === null || outputDir === "" || scanning) return;
      set({ phase: "running", progress: null, result: null, rejected: [], error: null, restarted: false });
      const state = get();
      const request: ConvertRequest = {
        jobs: buildJobs(state),
        outputDir,
        conflictPolicy: state.conflictPolicy,
        threadProfile: state.threadProfile,
      };
      try {
        await bridge.startConversion(request, onRunEvent);
      } catch (failure) {
        set({ phase: "ready", progress: null, error: bridge.errorText(failure) });
      }
    },

    async retryFailed() {
      if (get().scanning) return;
      const failed = new Set((get().result?.failures ?? []).map((failure) => failure.itemId));
      set({ items: get().items.filter((item) => failed.has(item.id)) });
      await get().start();
    },

    dismissRejected() {
      set({ rejected: [] });
    },

    reset() {
      const fresh: Partial<AppData> = initialData();
      for (const key of KEPT_BY_RESET) delete fresh[key];
      set(fresh);
    },
  };
});
