import { STATUS_LABELS, type StatusState } from "../tables";

export function StatusLine({ state }: { state: StatusState }) {
  const label = STATUS_LABELS[state];
  return (
    <div role="status" className="lbl flex items-center gap-2">
      <span className={label.led} aria-hidden="true" />
      <span className={label.tone}>{label.text}</span>
      <span className="jp text-[13px]" lang="ja" aria-hidden="true">
        {label.gloss}
      </span>
    </div>
  );
}
