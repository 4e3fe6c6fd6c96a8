import { FilePlus, FolderOpen } from "lucide-react";
import { chooseFiles, chooseFolder } from "../pickers";
import { useAppStore } from "../store";
import { ACCEPTED_FORMATS_HINT } from "../tables";
import { AlertStack } from "./AlertStack";
import { StatusLine } from "./StatusLine";

export function DropZoneView({ hovering }: { hovering: boolean }) {
  const scanning = useAppStore((state) => state.scanning);
  const title = scanning ? "Reconociendo archivos" : hovering ? "Soltalos acá" : "Soltá tus archivos o carpetas";

  const onFolder = async () => {
    const folder = await chooseFolder();
    if (folder) await useAppStore.getState().addPaths([folder]);
  };

  return (
    <div className="flex h-full overflow-auto p-6">
      <section
        aria-label="Zona para soltar archivos"
        data-hover={hovering ? "true" : "false"}
        className="frame m-auto flex min-h-full w-full max-w-[896px] flex-col items-center justify-between gap-5 p-8 text-center [@media(min-height:760px)]:min-h-[600px]"
      >
        <span className="mark tl" aria-hidden="true" />
        <span className="mark tr" aria-hidden="true" />
        <span className="mark bl" aria-hidden="true" />
        <span className="mark br" aria-hidden="true" />

        <StatusLine state={scanning ? "scanning" : "idle"} />

        <div className="flex w-full flex-col items-center gap-6">
          <span className="bg-prod block size-8" aria-hidden="true" />
          <div className="flex flex-col items-center gap-3">
            <h1 className="title">{title}</h1>
            <p className="max-w-[448px] text-[15px] text-balance text-ink-2">
              Convertí imágenes y audio por lotes, sin perder calidad. Todo pasa en tu equipo.
            </p>
          </div>
          <div className="flex flex-wrap justify-center gap-2">
            <button type="button" className="btn btn-ink" disabled={scanning} onClick={() => void chooseFiles()}>
              <FilePlus size={14} aria-hidden="true" />
              Elegir archivos
            </button>
            <button type="button" className="btn btn-line" disabled={scanning} onClick={() => void onFolder()}>
              <FolderOpen size={14} aria-hidden="true" />
              Elegir carpeta
            </button>
          </div>
          <div className="w-full max-w-[672px] empty:hidden">
            <AlertStack />
          </div>
        </div>

        <div className="num flex flex-col gap-0.5 text-[11px] leading-[1.375] text-ink-2">
          <p>
            <b className="font-bold text-ink">Imágenes: </b>
            {ACCEPTED_FORMATS_HINT.image}
          </p>
          <p>
            <b className="font-bold text-ink">Audio: </b>
            {ACCEPTED_FORMATS_HINT.audio}
          </p>
        </div>
      </section>
    </div>
  );
}
