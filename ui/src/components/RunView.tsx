import { FolderOpen, RefreshCw, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { cancelConversion, errorText, openConversionLog, openOutputDirectory } from "../bridge";
import { filledSegments, formatBytes, formatDuration, progressPercent } from "../format";
import { lastInputWasKeyboard } from "../inputMode";
import { useAppStore } from "../store";
import { PROGRESS_SEGMENTS, counted, explainFailure, openFailureFix, type StatusState } from "../tables";
import type { MediaItem, ProgressUpdate, RunSummary } from "../types";
import { NoticeList } from "./NoticeList";
import { StatusLine } from "./StatusLine";
import { SummaryFigure } from "./SummaryFigure";

export function RunView() {
  const phase = useAppStore((state) => state.phase);
  const items = useAppStore((state) => state.items);
  const progress = useAppStore((state) => state.progress);
  const result = useAppStore((state) => state.result);
  // Lives as long as the view: through running, done and a retry.
  const [openError, setOpenError] = useState<string | null>(null);

  const openWith = async (command: () => Promise<unknown>) => {
    setOpenError(null);
    try {
      await command();
    } catch (failure) {
      setOpenError(errorText(failure));
    }
  };

  return (
    <div className="flex h-full overflow-auto p-6">
      <div className="m-auto flex w-full max-w-[672px] flex-col gap-5">
        {phase === "running" ? (
          <Running items={items} progress={progress} />
        ) : result !== null ? (
          <Done
            // The run's own count: a page that came back to it may list other files.
            total={progress !== null ? progress.total : items.length}
            result={result}
            onOpen={openWith}
            openError={openError}
          />
        ) : null}
      </div>
    </div>
  );
}

function Running({ items, progress }: { items: MediaItem[]; progress: ProgressUpdate | null }) {
  const done = progress ? progress.done : 0;
  const total = progress ? progress.total : items.length;
  const percent = progress ? progressPercent(done, total) : 0;
  const filled = filledSegments(percent);
  const eta = progress?.etaSeconds;

  return (
    <>
      <StatusLine state="running" />
      <div className="flex items-end justify-between gap-4">
        <h1 className="title">
          <span className="num">{done}</span> de <span className="num">{total}</span>{" "}
          {counted(total, "archivo", "archivos")}
        </h1>
        <span className="num text-[24px] leading-none">{percent}%</span>
      </div>
      <div
        role="progressbar"
        aria-label="Progreso"
        aria-valuenow={percent}
        aria-valuemin={0}
        aria-valuemax={100}
        className="seg"
      >
        {Array.from({ length: PROGRESS_SEGMENTS }, (_, index) => (
          <i key={index} className={index < filled ? "f" : undefined} />
        ))}
      </div>
      <p className="num text-[12px] text-ink-2">
        {progress ? `${progress.activeThreads} en paralelo` : "Preparando"}
        {eta !== undefined && eta !== null ? ` · quedan ${formatDuration(eta)}` : ""}
      </p>
      <div>
        <button type="button" className="btn btn-line" onClick={() => void cancelConversion().catch(() => {})}>
          Cancelar
        </button>
      </div>
    </>
  );
}

function doneHeading(allFailed: boolean, unconverted: number, failed: number): { state: StatusState; title: string } {
  if (allFailed) return { state: "error", title: "No se pudo convertir" };
  if (unconverted > 0) return { state: "warn", title: "Conversión cancelada" };
  if (failed > 0) return { state: "warn", title: "Terminó con avisos" };
  return { state: "done", title: "Listo" };
}

function Done({
  total,
  result,
  onOpen,
  openError,
}: {
  total: number;
  result: RunSummary;
  onOpen: (command: () => Promise<unknown>) => Promise<void>;
  openError: string | null;
}) {
  const retryFailed = useAppStore((state) => state.retryFailed);
  const reset = useAppStore((state) => state.reset);

  const failed = result.failures.length;
  const unconverted = Math.max(0, total - result.succeeded - result.skipped - failed);
  const allFailed = failed > 0 && failed === total;
  const heading = doneHeading(allFailed, unconverted, failed);
  // The control that had the focus is gone with the running view; the title
  // takes it, so the keyboard goes on from the outcome instead of the page.
  // After a mouse click it takes the focus without a ring (the ring comes
  // back with the first key).
  const title = useRef<HTMLHeadingElement>(null);
  const [quiet, setQuiet] = useState(() => !lastInputWasKeyboard());
  useEffect(() => {
    title.current?.focus();
    const ring = () => setQuiet(false);
    window.addEventListener("keydown", ring, { capture: true, once: true });
    return () => window.removeEventListener("keydown", ring, { capture: true });
  }, []);

  return (
    <>
      <div className="flex flex-col gap-2">
        <StatusLine state={heading.state} />
        <h1 ref={title} tabIndex={-1} className="title" data-quiet={quiet ? "" : undefined}>
          {heading.title}
        </h1>
      </div>

      <dl className="card grid grid-cols-3 divide-x divide-ink-line">
        <SummaryFigure label={counted(result.succeeded, "Convertido", "Convertidos")} value={String(result.succeeded)} />
        <SummaryFigure label="Tiempo" value={formatDuration(result.elapsedMs / 1000)} />
        <SummaryFigure
          label={result.bytesSaved >= 0 ? "Espacio ahorrado" : "Espacio extra"}
          value={formatBytes(Math.abs(result.bytesSaved))}
        />
      </dl>

      <div className="flex flex-col gap-1 text-ink-2">
        <p>
          Destino: <span className="num text-[12px] break-all">{result.outputDir}</span>
        </p>
        {unconverted > 0 && (
          <p>
            {unconverted === 1 ? "1 archivo quedó sin convertir." : `${unconverted} archivos quedaron sin convertir.`}
          </p>
        )}
        {result.skipped > 0 && (
          <p>
            {result.skipped === 1
              ? "1 archivo se omitió porque ya existía."
              : `${result.skipped} archivos se omitieron porque ya existían.`}
          </p>
        )}
        {result.passthrough > 0 && (
          <p>
            {result.passthrough === 1
              ? "1 archivo se copió sin recodificar"
              : `${result.passthrough} archivos se copiaron sin recodificar`}
            : el contenido quedó idéntico al original.
          </p>
        )}
      </div>

      {failed > 0 && (
        <section aria-label="Archivos con problemas" className="card err">
          <h2 className="flex items-center gap-2 px-4 pt-3 font-semibold text-red-ink">
            <TriangleAlert size={16} className="shrink-0" aria-hidden="true" />
            {failed === 1 ? "1 archivo con problemas" : `${failed} archivos con problemas`}
          </h2>
          {/* Nothing in the rows takes focus: the list does, so keys can scroll it. */}
          <ul tabIndex={0} className="max-h-60 divide-y divide-ink-line overflow-auto px-4 py-1">
            {result.failures.map((failure, index) => {
              const explained = explainFailure(failure.reason);
              return (
                <li key={`${failure.itemId}-${index}`} className="grid gap-x-4 gap-y-0.5 py-2 sm:grid-cols-[2fr_3fr]">
                  <span className="num truncate text-[12px] leading-5" title={failure.name}>
                    {failure.name}
                  </span>
                  <div>
                    <p className="leading-5 font-medium">{explained.what}</p>
                    <p className="text-[13px] text-ink-2">{explained.fix}</p>
                  </div>
                </li>
              );
            })}
          </ul>
          <div className="flex flex-wrap gap-2 border-t border-ink-line p-3">
            <button type="button" className="btn btn-line" onClick={() => void retryFailed()}>
              <RefreshCw size={14} aria-hidden="true" />
              Reintentar
            </button>
            <button type="button" className="btn btn-text" onClick={() => void onOpen(openConversionLog)}>
              Abrir registro técnico
            </button>
          </div>
        </section>
      )}

      {result.notices.length > 0 && <NoticeList notices={result.notices} />}

      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn btn-ink btn-big" onClick={() => void onOpen(openOutputDirectory)}>
          <FolderOpen size={16} aria-hidden="true" />
          Abrir carpeta de destino
        </button>
        <button type="button" className="btn btn-text" onClick={reset}>
          Convertir más archivos
        </button>
      </div>

      {openError !== null && <OpenErrorLine text={openError} />}
    </>
  );
}

// Set below the buttons, the line can fall under the bottom of the view:
// it is brought into sight, or the press would seem to do nothing.
function OpenErrorLine({ text }: { text: string }) {
  const line = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    // Its scroll margin keeps the view's padding below it in sight too.
    line.current?.scrollIntoView({ block: "nearest" });
  }, [text]);
  return (
    <p ref={line} role="alert" className="flex scroll-mb-6 items-start gap-2 text-red-ink">
      <TriangleAlert size={16} className="mt-0.5 shrink-0" aria-hidden="true" />
      <span>
        No se pudo abrir: {text}. {openFailureFix(text)}
      </span>
    </p>
  );
}
