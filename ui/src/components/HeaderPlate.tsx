import { APP_VERSION } from "../tables";

const SERIES_LABEL = "Serie Tinta";

export function HeaderPlate() {
  const beta = APP_VERSION.startsWith("0.");
  return (
    <header className="plate">
      <div className="plate-n">
        Velmarind
        <span className="jp" lang="ja" title="henkan: conversión">
          変換
        </span>
      </div>
      <div className="lbl flex items-center gap-2">
        <span>{SERIES_LABEL}</span>
        <span className="normal-case">v{APP_VERSION}</span>
        {beta ? (
          <span className="flex items-center gap-2 text-amber-ink">
            <span className="led" aria-hidden="true" />
            Beta
          </span>
        ) : (
          <span className="flex items-center gap-2 text-green-ink">
            <span className="led on" aria-hidden="true" />
            Activo
          </span>
        )}
      </div>
    </header>
  );
}
