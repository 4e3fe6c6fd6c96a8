import { Info } from "lucide-react";
import { groupNotices } from "../notices";
import { counted } from "../tables";
import type { ItemNotice } from "../types";

export function NoticeList({ notices }: { notices: ItemNotice[] }) {
  const groups = groupNotices(notices);
  return (
    <section aria-label="Avisos" className="card">
      <h2 className="flex items-center gap-2 px-4 pt-3 font-semibold">
        <Info size={16} className="shrink-0 text-prod" aria-hidden="true" />
        Ajustes aplicados
      </h2>
      <p className="px-4 pt-1 text-[14px] text-ink-2">
        Estos archivos se convirtieron bien, pero el formato de destino exigió un cambio.
      </p>
      <ul className="divide-y divide-ink-line px-4 py-2">
        {groups.map((group) => (
          <li key={group.message} className="py-2 text-[14px]">
            <details>
              <summary className="cursor-pointer">
                {group.message}{" "}
                <span className="text-ink-2">
                  ({group.names.length} {counted(group.names.length, "archivo", "archivos")})
                </span>
              </summary>
              <ul tabIndex={0} className="num mt-2 ml-3 flex max-h-40 flex-col gap-0.5 overflow-auto text-[12px] text-ink-2">
                {group.names.map((name, index) => (
                  <li key={index} className="truncate">
                    {name}
                  </li>
                ))}
              </ul>
            </details>
          </li>
        ))}
      </ul>
    </section>
  );
}
