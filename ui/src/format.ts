// Number texts of the page. The decimal separator is always a point.
import { PROGRESS_SEGMENTS } from "./tables";

const BYTE_UNITS = ["KB", "MB", "GB", "TB"] as const;

export function formatBytes(n: number): string {
  const a = Math.abs(n);
  if (a < 1024) return `${n} B`;
  let v = a / 1024;
  let unit = 0;
  while (v >= 1024 && unit < BYTE_UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  // toFixed rounds an exact half away from zero, which is upwards here.
  const digits = v < 10 ? v.toFixed(1) : v.toFixed(0);
  return `${n < 0 ? "-" : ""}${digits} ${BYTE_UNITS[unit]}`;
}

export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.round(seconds)) : 0;
  if (s < 60) return `${s} s`;
  const minutes = Math.floor(s / 60);
  const rest = String(s % 60).padStart(2, "0");
  return `${minutes} min ${rest} s`;
}

// Whole percent of a run, an exact half rounding up; 0 before any job is counted.
export function progressPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((done / total) * 100)));
}

// Whole numbers throughout, so no cell flips on a rounding error.
export function filledSegments(percent: number): number {
  return Math.floor((percent * PROGRESS_SEGMENTS) / 100);
}
