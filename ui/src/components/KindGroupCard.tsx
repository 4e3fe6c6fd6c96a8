import { AudioLines, ChevronDown, Image, X } from "lucide-react";
import { useId, useState } from "react";
import { formatBytes } from "../format";
import { useAppStore } from "../store";
import { FORMAT_OPTIONS, KIND_CARDS, PRESET_OPTIONS, counted, isLossyFormat } from "../tables";
import type { MediaItem, MediaKind } from "../types";
import { SegmentedChoice } from "./SegmentedChoice";
import { WindowedList, rowRule } from "./WindowedList";

const KIND_ICONS = { image: Image, audio: AudioLines } as const;

// 6 px above and below a 32 px control, and the hairline between rows.
const FILE_ROW_HEIGHT = 45;

export function KindGroupCard({ kind, items }: { kind: MediaKind; items: MediaItem[] }) {
  const group = useAppStore((state) => state.settings[kind]);
  const overrides = useAppStore((state) => state.overrides);
  const setGroup = useAppStore((state) => state.setGroup);
  const setOverride = useAppStore((state) => state.setOverride);
  const removeItem = useAppStore((state) => state.removeItem);
  const [open, setOpen] = useState(false);
  const ids = useId();

  const card = KIND_CARDS[kind];
  const Icon = KIND_ICONS[kind];
  const options = FORMAT_OPTIONS[kind];
  const totalBytes = items.reduce((sum, item) => sum + item.sizeBytes, 0);
  const hint = isLossyFormat(kind, group.format)
    ? `${group.format.toUpperCase()} siempre comprime con pérdida. “Máxima” usa la mejor calidad que permite.`
    : card.hint;

  return (
    <section className="card" aria-labelledby={`${ids}-title`}>
      <div className="flex items-center justify-between gap-4 px-4 pt-4">
        <h2 id={`${ids}-title`} className="flex items-center gap-2 text-[14px] font-semibold text-[color:var(--color-base)]">
          <Icon size={18} className="text-prod" aria-hidden="true" />
          {card.title}
        </h2>
        <span className="num text-[12px] text-ink-2">
          {items.length} {counted(items.length, "archivo", "archivos")} · {formatBytes(totalBytes)}
        </span>
      </div>

      <div className="grid gap-4 p-4 sm:grid-cols-[minmax(0,192px)_minmax(0,1fr)]">
        <div className="flex flex-col gap-1.5 text-[14px]">
          <label className="lbl" htmlFor={`${ids}-format`}>
            Convertir a
          </label>
          <select
            id={`${ids}-format`}
            className="field"
            value={group.format}
            onChange={(event) => setGroup(kind, { format: event.target.value })}
          >
            {options.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
        </div>
        <div className="flex flex-col gap-1.5 text-[14px]">
          <span className="lbl" id={`${ids}-preset`}>
            Calidad
          </span>
          <SegmentedChoice
            name={`preset-${kind}`}
            options={PRESET_OPTIONS}
            value={group.preset}
            onChoose={(preset) => setGroup(kind, { preset })}
            labelledBy={`${ids}-preset`}
            className="flex w-full"
          />
        </div>
        <p className="text-[14px] text-ink-2 sm:col-span-2">{hint}</p>
      </div>

      <button
        type="button"
        aria-expanded={open}
        aria-controls={`${ids}-list`}
        className="flex w-full cursor-pointer items-center justify-between border-t border-ink-line px-4 py-2.5 text-[14px] font-medium hover:bg-paper"
        onClick={() => setOpen((was) => !was)}
      >
        Ver y ajustar archivos
        <ChevronDown
          size={16}
          aria-hidden="true"
          className={`transition-transform duration-150 ease-[cubic-bezier(.4,0,.2,1)] motion-reduce:transition-none ${open ? "rotate-180" : ""}`}
        />
      </button>

      {open && (
        <WindowedList
          id={`${ids}-list`}
          items={items}
          rowHeight={FILE_ROW_HEIGHT}
          maxHeight={256}
          className="border-t border-ink-line"
          renderRow={(item, index) => {
            const own = overrides[item.id]?.format;
            return (
              <li key={item.id} className={`flex h-[45px] items-center gap-3 px-4 text-[14px] ${rowRule(index)}`}>
                <span className="flex min-w-0 flex-1 items-baseline">
                  <span className="truncate" title={item.path}>
                    {item.name}
                  </span>
                  {item.isVideo && <span className="ml-2 shrink-0 text-ink-2">(extraer audio)</span>}
                </span>
                <span className="num w-16 shrink-0 text-right text-[12px] text-ink-2">{formatBytes(item.sizeBytes)}</span>
                <select
                  aria-label={`Formato de ${item.name}`}
                  className={own !== undefined ? "field own" : "field"}
                  value={own ?? group.format}
                  onChange={(event) => {
                    const format = event.target.value;
                    setOverride(item.id, format === group.format ? null : { format });
                  }}
                >
                  {options.map((option) => (
                    <option key={option.value} value={option.value}>
                      {option.label}
                    </option>
                  ))}
                </select>
                <button
                  type="button"
                  aria-label={`Quitar ${item.name}`}
                  className="grid size-8 shrink-0 cursor-pointer place-items-center rounded-[var(--r)] text-ink-2 hover:bg-paper hover:text-ink"
                  onClick={() => removeItem(item.id)}
                >
                  <X size={14} aria-hidden="true" />
                </button>
              </li>
            );
          }}
        />
      )}
    </section>
  );
}
