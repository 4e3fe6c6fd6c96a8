import { FolderOpen, Plus, RotateCcw, TriangleAlert } from "lucide-react";
import { useEffect } from "react";
import { chooseFiles, chooseFolder } from "../pickers";
import { RUN_IN_PROGRESS_PREFIX, useAppStore } from "../store";
import { CONFLICT_POLICY_OPTIONS, counted } from "../tables";
import { AlertStack } from "./AlertStack";
import { KindGroupCard } from "./KindGroupCard";
import { SegmentedChoice } from "./SegmentedChoice";
import { StatusLine } from "./StatusLine";

async function changeOutputDir(): Promise<void> {
  const folder = await chooseFolder();
  if (folder) useAppStore.getState().setOutputDir(folder, false);
}

export function ReadyView() {
  const items = useAppStore((state) => state.items);
  const settings = useAppStore((state) => state.settings);
  const overrides = useAppStore((state) => state.overrides);
  const outputDir = useAppStore((state) => state.outputDir);
  const scanning = useAppStore((state) => state.scanning);
  const error = useAppStore((state) => state.error);
  const conflicts = useAppStore((state) => state.conflicts);
  const conflictPolicy = useAppStore((state) => state.conflictPolicy);
  const setConflictPolicy = useAppStore((state) => state.setConflictPolicy);
  const reset = useAppStore((state) => state.reset);
  const start = useAppStore((state) => state.start);
  const rejoin = useAppStore((state) => state.rejoin);

  useEffect(() => {
    // Sent once the change is on screen: with many files the check's
    // arguments take long to write, and the list (or the new choice) should
    // not wait for them. Changes within one frame send one check, the only
    // one whose answer could still be taken.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        // A failed check changes nothing: the last accepted conflicts stay.
        useAppStore
          .getState()
          .refreshConflicts()
          .catch(() => {});
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [items, settings, overrides, outputDir]);

  const images = items.filter((item) => item.kind === "image");
  const sounds = items.filter((item) => item.kind === "audio");
  const count = items.length;
  const canConvert = outputDir !== null && outputDir !== "" && count > 0 && !scanning;

  return (
    <div className="flex h-full flex-col">
      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-auto p-6">
        <div className="flex flex-wrap items-end justify-between gap-3">
          <div className="flex flex-col gap-1.5">
            <StatusLine state={scanning ? "scanning" : error !== null ? "error" : "idle"} />
            <h1 className="title">
              <span className="num">{count}</span> {counted(count, "archivo listo", "archivos listos")}
            </h1>
          </div>
          <div className="flex gap-2">
            <button type="button" className="btn btn-line" disabled={scanning} onClick={() => void chooseFiles()}>
              <Plus size={14} aria-hidden="true" />
              Agregar
            </button>
            <button type="button" className="btn btn-text" disabled={scanning} onClick={reset}>
              <RotateCcw size={14} aria-hidden="true" />
              Empezar de nuevo
            </button>
          </div>
        </div>

        <AlertStack
          action={
            // Another folder cannot help while a run is on: the way out is that run.
            error?.startsWith(RUN_IN_PROGRESS_PREFIX) ? (
              <button type="button" className="btn btn-line" onClick={() => void rejoin().catch(() => {})}>
                Ver la conversión en curso
              </button>
            ) : (
              <button type="button" className="btn btn-line" onClick={() => void changeOutputDir()}>
                Elegir otra carpeta
              </button>
            )
          }
        />

        {images.length > 0 && <KindGroupCard kind="image" items={images} />}
        {sounds.length > 0 && <KindGroupCard kind="audio" items={sounds} />}
      </div>

      <div className="flex shrink-0 flex-col gap-3 border-t border-ink-line bg-sheet px-6 py-4">
        {conflicts.length > 0 && (
          <div className="flex flex-wrap items-center gap-3 rounded-[var(--r)] border border-amber-ink px-3 py-2 text-amber-ink">
            <p className="flex items-center gap-2">
              <TriangleAlert size={16} className="shrink-0" aria-hidden="true" />
              {conflicts.length === 1
                ? "1 archivo ya existe en el destino. Elegí qué hacer."
                : `${conflicts.length} archivos ya existen en el destino. Elegí qué hacer.`}
            </p>
            <SegmentedChoice
              name="conflict-policy"
              options={CONFLICT_POLICY_OPTIONS}
              value={conflictPolicy}
              onChoose={setConflictPolicy}
              label="Si el archivo ya existe"
            />
          </div>
        )}
        <div className="flex items-center justify-between gap-4">
          <button
            type="button"
            className="num flex min-h-8 min-w-0 cursor-pointer items-center gap-2 text-[12px] text-ink-2 hover:text-ink"
            title={`Cambiar carpeta de destino: ${outputDir ?? ""}`}
            onClick={() => void changeOutputDir()}
          >
            <FolderOpen size={16} className="shrink-0" aria-hidden="true" />
            <span className="truncate">Guardar en {outputDir ?? ""}</span>
          </button>
          <button type="button" className="btn btn-ink btn-big shrink-0" disabled={!canConvert} onClick={() => void start()}>
            {count === 1 ? "Convertir 1 archivo" : `Convertir ${count} archivos`}
          </button>
        </div>
      </div>
    </div>
  );
}
