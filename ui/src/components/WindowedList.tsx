import { type ReactNode, type UIEvent, useState } from "react";

// Rows drawn beyond the visible ones, so Tab and the arrows always find the
// next row in place before the list scrolls to it.
const OVERSCAN = 8;

// A scrolling list of rows of one fixed height that draws only the rows in
// sight: a drop of 100,000 files would otherwise build every row at once.
// Two empty rows stand for the ones not drawn, so the scroll bar tells the
// whole length (padding would not do: a maximum height does not hold it).
export function WindowedList<T>({
  id,
  items,
  rowHeight,
  maxHeight,
  className = "",
  focusable = false,
  renderRow,
}: {
  id?: string;
  items: readonly T[];
  rowHeight: number;
  maxHeight: number;
  className?: string;
  focusable?: boolean;
  renderRow: (item: T, index: number) => ReactNode;
}) {
  const [scrollTop, setScrollTop] = useState(0);
  const first = Math.max(0, Math.min(items.length, Math.floor(scrollTop / rowHeight) - OVERSCAN));
  const last = Math.min(items.length, Math.ceil((scrollTop + maxHeight) / rowHeight) + OVERSCAN);
  const onScroll = (event: UIEvent<HTMLUListElement>) => setScrollTop(event.currentTarget.scrollTop);

  return (
    <ul
      id={id}
      // Rows without a control of their own: the list takes the focus, so
      // the keyboard can scroll it.
      tabIndex={focusable ? 0 : undefined}
      className={`overflow-auto ${className}`}
      style={{ maxHeight }}
      onScroll={onScroll}
    >
      {first > 0 && <li aria-hidden="true" data-skipped={first} style={{ height: first * rowHeight }} />}
      {items.slice(first, last).map((item, offset) => renderRow(item, first + offset))}
      {last < items.length && (
        <li aria-hidden="true" data-skipped={items.length - last} style={{ height: (items.length - last) * rowHeight }} />
      )}
    </ul>
  );
}

// The hairline between rows, drawn by each row but the first (inside its
// fixed height), since the rows in sight are not always the first ones.
export function rowRule(index: number): string {
  return index > 0 ? "border-t border-ink-line" : "";
}

// A closed-at-first part whose content is drawn only once it is opened: the
// rows of a closed list cost nothing.
export function Disclosure({
  summary,
  className,
  children,
}: {
  summary: ReactNode;
  className?: string;
  children: () => ReactNode;
}) {
  const [open, setOpen] = useState(false);
  return (
    <details className={className} onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary className="cursor-pointer">{summary}</summary>
      {open && children()}
    </details>
  );
}
