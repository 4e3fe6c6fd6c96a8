// The page's fixed choices and texts.
import type { ConflictPolicy, MediaKind, Preset } from "./types";

export const APP_VERSION = "1.0.0";

export const PROGRESS_SEGMENTS = 40;

export interface FormatOption {
  value: string;
  label: string;
  lossy: boolean;
}

export const FORMAT_OPTIONS: Record<MediaKind, readonly FormatOption[]> = {
  image: [
    { value: "png", label: "PNG", lossy: false },
    { value: "webp", label: "WEBP", lossy: false },
    { value: "jpeg", label: "JPEG", lossy: true },
    { value: "tiff", label: "TIFF", lossy: false },
  ],
  audio: [
    { value: "webm", label: "WEBM (Opus)", lossy: true },
    { value: "flac", label: "FLAC", lossy: false },
    { value: "wav", label: "WAV", lossy: false },
    { value: "mp3", label: "MP3", lossy: true },
    { value: "aac", label: "AAC", lossy: true },
    { value: "m4a", label: "M4A", lossy: true },
    { value: "ogg", label: "OGG", lossy: true },
  ],
};

export const DEFAULT_FORMATS: Record<MediaKind, string> = { image: "png", audio: "flac" };

export const PRESET_OPTIONS: readonly { value: Preset; label: string }[] = [
  { value: "lossless", label: "Máxima" },
  { value: "balanced", label: "Balanceada" },
  { value: "compact", label: "Compacta" },
];

export const CONFLICT_POLICY_OPTIONS: readonly { value: ConflictPolicy; label: string }[] = [
  { value: "rename", label: "Renombrar" },
  { value: "skip", label: "Omitir" },
  { value: "overwrite", label: "Sobrescribir" },
];

export const KIND_CARDS: Record<MediaKind, { title: string; hint: string }> = {
  image: {
    title: "Imágenes",
    hint: "Se conservan el perfil de color, los metadatos y la transparencia.",
  },
  audio: {
    title: "Audio",
    hint: "Se conservan la tasa de muestreo, las etiquetas y la carátula.",
  },
};

export type StatusState = "idle" | "scanning" | "running" | "done" | "warn" | "error";

export const STATUS_LABELS: Record<StatusState, { text: string; gloss: string; led: string; tone: string }> = {
  idle: { text: "En espera", gloss: "待機", led: "led off", tone: "text-ink-2" },
  scanning: { text: "Buscando", gloss: "検索", led: "led", tone: "text-amber-ink" },
  running: { text: "Procesando", gloss: "変換", led: "led", tone: "text-amber-ink" },
  done: { text: "Terminado", gloss: "完了", led: "led on", tone: "text-green-ink" },
  warn: { text: "Aviso", gloss: "警告", led: "led", tone: "text-amber-ink" },
  error: { text: "Error", gloss: "異常", led: "led red", tone: "text-red-ink" },
};

export const ACCEPTED_FORMATS_HINT: Record<MediaKind, string> = {
  image: "JPEG, PNG, HEIC, AVIF, WEBP, TIFF, GIF, BMP, SVG, PSD, JXL, EXR, RAW…",
  audio: "MP3, WAV, FLAC, M4A, AAC, OGG, AIFF, WMA… y audio de cualquier video",
};

export function isLossyFormat(kind: MediaKind, format: string): boolean {
  return FORMAT_OPTIONS[kind]?.some((option) => option.value === format && option.lossy) ?? false;
}

export interface FailureFix {
  match: string;
  what?: string;
  fix: string;
}

export const FAILURE_FIXES: readonly FailureFix[] = [
  {
    match: "No se encontró el archivo",
    fix: "Fijate si lo moviste o si el disco sigue conectado, y tocá Reintentar.",
  },
  { match: "Archivo dañado", fix: "Probá abrirlo en otro programa. Si no abre, buscá otra copia." },
  { match: "Archivo protegido", fix: "Revisá los permisos. Si tiene DRM, no se puede convertir." },
  { match: "Formato no compatible", fix: "Probá con otro formato de destino o con otra copia del archivo." },
  { match: "No tiene pista de audio", fix: "Es un video sin sonido: no hay audio para extraer." },
  {
    match: "Falta un componente de la app",
    what: "Falta un componente de la app",
    // ffmpeg and ffprobe come from the system here, not with the program.
    fix: "Instalá ffmpeg con el gestor de paquetes del sistema (sudo apt install ffmpeg) y tocá Reintentar.",
  },
  {
    match: "No se pudo escribir en la carpeta de destino",
    fix: "Revisá que la carpeta exista y tenga espacio y permisos, y tocá Reintentar.",
  },
];

export const FAILURE_FIX_FALLBACK = "Probá con otro formato. Si sigue fallando, abrí el registro técnico.";

function firstMatch(table: readonly FailureFix[], text: string): FailureFix | undefined {
  return table.find((candidate) => text.startsWith(candidate.match));
}

export function explainFailure(reason: string): { what: string; fix: string } {
  const row = firstMatch(FAILURE_FIXES, reason);
  if (!row) return { what: reason, fix: FAILURE_FIX_FALLBACK };
  return { what: row.what ?? reason, fix: row.fix };
}

// The next step after a failed open, by the opener's cause (texts of
// src/shell/opener.cpp); a folder or log that is gone takes the fallback.
export const OPEN_FAILURE_FIXES: readonly FailureFix[] = [
  {
    match: "No hay ningún programa registrado para abrir carpetas",
    fix: "Instalá un administrador de archivos o elegí uno como predeterminado en la configuración del sistema, y probá de nuevo.",
  },
  {
    match: "No hay ningún programa registrado para abrir",
    fix: "Instalá un programa que lo abra o elegí uno como predeterminado en la configuración del sistema, y probá de nuevo.",
  },
  { match: "No hay permiso para abrirlo", fix: "Revisá los permisos y probá de nuevo." },
  {
    match: "No se pudo iniciar el programa que lo abre",
    fix: "Revisá qué programa está elegido como predeterminado en la configuración del sistema y probá de nuevo.",
  },
];

export const OPEN_FAILURE_FIX_FALLBACK = "Fijate que siga en su lugar y probá de nuevo.";

export function openFailureFix(text: string): string {
  return firstMatch(OPEN_FAILURE_FIXES, text)?.fix ?? OPEN_FAILURE_FIX_FALLBACK;
}

// Counted texts take the singular only for exactly one.
export function counted(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}
