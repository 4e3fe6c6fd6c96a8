import { TriangleAlert, X } from "lucide-react";
import type { ReactNode } from "react";
import { useAppStore } from "../store";
import type { RejectedItem } from "../types";
import { Disclosure, WindowedList, rowRule } from "./WindowedList";

export function AlertStack({ action }: { action?: ReactNode }) {
  const error = useAppStore((state) => state.error);
  const rejected = useAppStore((state) => state.rejected);
  const dismissRejected = useAppStore((state) => state.dismissRejected);

  if (error === null && rejected.length === 0) return null;

  return (
    <div className="flex flex-col gap-2 text-left">
      {error !== null && (
        <div role="alert" className="card err flex flex-wrap items-center gap-3 px-3 py-2">
          <p className="flex min-w-64 flex-1 gap-2 text-red-ink">
            <TriangleAlert size={16} className="mt-0.5 shrink-0" aria-hidden="true" />
            <span>{error}</span>
          </p>
          {action}
        </div>
      )}
      {rejected.length > 0 && (
        <div role="alert" className="card warn px-3 py-2 text-amber-ink">
          <div className="flex items-start gap-3">
            <p className="flex flex-1 gap-2">
              <TriangleAlert size={16} className="mt-0.5 shrink-0" aria-hidden="true" />
              {rejected.length === 1 ? (
                <span>
                  <span className="num text-[13px]">{rejected[0].name}</span> quedó afuera. {rejected[0].reason}.
                </span>
              ) : (
                <span>{rejected.length} archivos quedaron afuera. Soltá imágenes, audio o video.</span>
              )}
            </p>
            <button
              type="button"
              aria-label="Cerrar aviso"
              className="grid size-6 shrink-0 cursor-pointer place-items-center rounded-[var(--r)] hover:bg-paper"
              onClick={dismissRejected}
            >
              <X size={14} aria-hidden="true" />
            </button>
          </div>
          {rejected.length > 1 && <RejectedList rejected={rejected} />}
        </div>
      )}
    </div>
  );
}

// One name and reason per line, 12 px type on a 19.5 px line, 4 px above and
// below, and the hairline between rows.
const REJECTED_ROW_HEIGHT = 28;

function RejectedList({ rejected }: { rejected: RejectedItem[] }) {
  return (
    <Disclosure className="mt-1 pl-6 text-[13px]" summary="Ver cuáles">
      {() => (
        <WindowedList
          items={rejected}
          rowHeight={REJECTED_ROW_HEIGHT}
          maxHeight={128}
          focusable
          className="mt-1"
          renderRow={(entry, index) => (
            <li key={index} className={`flex h-7 items-center justify-between gap-4 ${rowRule(index)}`}>
              <span className="num min-w-0 truncate text-[12px]" title={entry.name}>
                {entry.name}
              </span>
              <span className="shrink-0 text-ink-2">{entry.reason}</span>
            </li>
          )}
        />
      )}
    </Disclosure>
  );
}
