// A term and its description; the value is drawn above its label.
export function SummaryFigure({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex flex-col-reverse gap-1 p-3">
      <dt className="lbl">{label}</dt>
      <dd className="num text-[20px] leading-tight">{value}</dd>
    </div>
  );
}
