// Records exchanged with the native side, as its commands write them.

export type MediaKind = "image" | "audio";
export type Preset = "lossless" | "balanced" | "compact";
export type ConflictPolicy = "rename" | "overwrite" | "skip";

export interface MediaItem {
  id: string;
  path: string;
  name: string;
  ext: string;
  kind: MediaKind;
  isVideo: boolean;
  sizeBytes: number;
}

export interface JobSpec {
  item: MediaItem;
  targetFormat: string;
  preset: Preset;
}

export interface ConvertRequest {
  jobs: JobSpec[];
  outputDir: string;
  conflictPolicy: ConflictPolicy;
  threadProfile: string;
}

export interface RejectedItem {
  name: string;
  reason: string;
}

export interface ScanResult {
  items: MediaItem[];
  rejected: RejectedItem[];
}

export interface ConflictEntry {
  itemId: string;
  existingPath: string;
}

export interface SystemInfo {
  cpuCores: number;
  defaultThreads: number;
  defaultOutputDir: string;
}

export interface RunStart {
  total: number;
  threads: number;
}

export interface ProgressUpdate {
  done: number;
  total: number;
  activeThreads: number;
  etaSeconds: number | null;
}

export interface ItemFailure {
  itemId: string;
  name: string;
  reason: string;
}

export interface ItemNotice {
  itemId: string;
  name: string;
  message: string;
}

export interface RunSummary {
  succeeded: number;
  skipped: number;
  failures: ItemFailure[];
  notices: ItemNotice[];
  passthrough: number;
  elapsedMs: number;
  bytesSaved: number;
  outputDir: string;
  logPath: string;
}

export type ConversionEvent =
  | { event: "started"; data: RunStart }
  | { event: "progress"; data: ProgressUpdate }
  | { event: "finished"; data: RunSummary };
